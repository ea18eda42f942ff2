/*
 * Copies a JSON object into the default memory resource, detached from the source's storage.
 */
#include "kelmo/contracts/json_types.hpp"

namespace kelmo {

JsonObject clone_json_object(const JsonObject& object) {
  return JsonObject(object, boost::json::storage_ptr());
}

}  // namespace kelmo
