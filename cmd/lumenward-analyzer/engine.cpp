// The inference engine is not part of this program: a build without one has
// a builder that always fails, so the analyzer stops before it starts ffmpeg
// and the daemon counts the worker as unavailable.

#include "cmd/lumenward-analyzer/analyzer.h"

namespace lw::analyzer {

BuildFn defaultBuilder() {
  return [](const Config&, const std::string&, const std::string&, int) -> Result<Built> {
    return platform::Fail(Error::New(
        "inference unavailable: this analyzer was built without an inference engine; "
        "install a build that includes one to run object detection"));
  };
}

}  // namespace lw::analyzer
