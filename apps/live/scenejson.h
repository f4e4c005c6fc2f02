// Reading of the initial scene that "/init" takes: a JSON object mapping each show id to a
// show object (show_id, owner_id, enabled, pr, pr_init, obj_type, meta, lock_info).
#pragma once

#include <string_view>

#include "apps/live/scene.h"
#include "utils/status.h"

namespace live {

// Keys match fields without regard to case, unknown keys are ignored, a JSON null leaves a
// field at its zero value (pr / pr_init stay null). A value of the wrong JSON type, a number
// out of its field's range, text that is not JSON, a scene that is not an object (null
// included) and an object given as null are refused with the reason.
utils::Result<SceneObjects> DecodeSceneObjects(std::string_view text);

}  // namespace live
