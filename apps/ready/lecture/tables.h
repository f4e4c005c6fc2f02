// The lecture tables, added to the registry at start-up (models/tables).
#pragma once

#include "drivers/sqldb.h"
#include "utils/status.h"

namespace lecture {

// biz_lecture_meta (Lecture, key lectureId), biz_lecturer (Lecturer, key lecturerId).
utils::Status RegisterTables(drivers::TableRegistry& reg);
// lecture_submit_local (LectureSubmitLocal, key contentId), lecture_content_local
// (LectureContentLocal, no key): registered after the picture tables, in the system's table order.
utils::Status RegisterLocalTables(drivers::TableRegistry& reg);

}  // namespace lecture
