/*
 * Adds the lecture record types to the table registry in two groups, each stopping at its first
 * failure, so the second type is then not added.
 */
#include "apps/ready/lecture/tables.h"

#include "apps/ready/lecture/lecture.h"
#include "apps/ready/lecture/submit.h"
#include "apps/ready/lecture/sync.h"

namespace lecture {

utils::Status RegisterTables(drivers::TableRegistry& reg) {
  if (utils::Status s = reg.Add<Lecture>(); !s.ok()) return s;
  return reg.Add<Lecturer>();
}

utils::Status RegisterLocalTables(drivers::TableRegistry& reg) {
  if (utils::Status s = reg.Add<LectureSubmitLocal>(); !s.ok()) return s;
  return reg.Add<LectureContentLocal>();
}

}  // namespace lecture
