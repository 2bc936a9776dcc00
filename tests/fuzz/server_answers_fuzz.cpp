// What servers answer: the artifact server's list, and the GitLab API's pipelines and jobs.
#include <string>

#include "artifact_answer.hpp"
#include "ci_artifact.hpp"
#include "fuzz_support.hpp"
#include "json_helpers.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The scratch home is set up before any reader runs.
  fuzz_home();
  const std::string answer(reinterpret_cast<const char*>(data), size);
  for (const bool as_json : {false, true}) {
    // Each answer is shown both as text and as JSON, under three limits. None of the calls is
    // checked, so they only have to return.
    for (const int limit : {0, 1, 50}) artifact_list_show(answer, as_json, limit);
  }
  std::string error;
  // A list that reads and an error message must exclude each other.
  if (const auto list = artifact_list_read(answer, error)) {
    fuzz_require(error.empty(), "a list that reads has no error");
  } else {
    fuzz_require(!error.empty(), "an answer that is no list says why");
  }
  for (const gitlab_id& read : {gitlab_newest_pipeline(answer, "g%2Ft", "develop"),
                                gitlab_successful_job_id(answer, "build", 1)}) {
    // Each read gives either an id or a non-empty reason, never both and never neither.
    fuzz_require(read.id.has_value() == read.error.empty(), "an id or the reason for none");
  }
  const json_ptr doc(cJSON_Parse(answer.c_str()));
  // Only answers that are JSON arrays go on to the helpers that take an already parsed document.
  if (!cJSON_IsArray(doc.get())) return 0;
  felk_gitlab_answer_id(cJSON_GetArrayItem(doc.get(), 0));
  // The empty job name is included.
  for (const char* job : {"build", "", "test"}) {
    if (const cJSON* chosen = felk_gitlab_successful_job(doc.get(), job)) {
      felk_gitlab_answer_id(chosen);
    }
  }
  return 0;
}
