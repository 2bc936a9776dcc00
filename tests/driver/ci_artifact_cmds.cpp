// Driver verbs of CI artifact retrieval.
#include "ci_artifact.hpp"
#include "driver.hpp"

namespace {

// The status is 2 when there are not exactly five arguments, 1 for any failed download and 0
// otherwise.
driver_verb artifact_download("ci-artifact", "<repository> <job> <branch> <path> <output>",
                              [](const driver_args& a) {
                                if (a.size() != 5) return 2;
                                return felk_artifact_download(a[0], a[1], a[2], a[3], a[4]) == 0
                                           ? 0
                                           : 1;
                              });

}  // namespace
