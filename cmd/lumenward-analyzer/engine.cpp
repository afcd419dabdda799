// The inference engine is not part of this program. It comes as an optional
// module, a shared object loaded at run time (engine_module.h):
//   - the path named by the environment variable LUMENWARD_ANALYZER_ENGINE
//     when that is set and not empty, else
//   - lumenward-analyzer-engine.so in the directory of the analyzer's
//     program.
// Without a module file there, the builder always fails with "inference
// unavailable", so the analyzer stops before it starts ffmpeg and the daemon
// counts the worker as unavailable. A module that is there but cannot be
// loaded fails the same way, naming the module and the loader's reason.

#include <dlfcn.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "cmd/lumenward-analyzer/analyzer.h"
#include "cmd/lumenward-analyzer/engine_module.h"

namespace lw::analyzer {

namespace {

using platform::Errorf;

BuildFn failingBuilder(Error err) {
  return [err](const Config&, const std::string&, const std::string&, int) -> Result<Built> {
    return platform::Fail(err);
  };
}

// An engine of the module: its detector, released by Release.
class ModuleInferencer : public Inferencer {
 public:
  explicit ModuleInferencer(std::unique_ptr<enginemod::Detector> d) : det_(std::move(d)) {}
  void Release() override { det_.reset(); }
  Result<std::vector<Detection>> Infer(const Frame& f, double min_confidence) override {
    if (!det_) return platform::Fail(Error::New("engine released"));
    std::string err;
    if (!det_->Infer(f.Pixels.data(), f.W, f.H, min_confidence, boxes_, err)) return platform::Fail(Error::New(err));
    std::vector<Detection> out;
    out.reserve(boxes_.size());
    for (auto& b : boxes_) {
      Detection d;
      d.TS = f.TS;
      d.Label = std::move(b.label);
      d.Confidence = b.confidence;
      d.Box = {b.x, b.y, b.w, b.h};
      out.push_back(std::move(d));
    }
    return out;
  }

 private:
  std::unique_ptr<enginemod::Detector> det_;
  std::vector<enginemod::Box> boxes_;
};

}  // namespace

std::string engineModulePath() {
  if (const char* p = std::getenv(enginemod::kModuleEnv); p != nullptr && *p != '\0') return p;
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return "";
  return (exe.parent_path() / enginemod::kModuleFile).string();
}

BuildFn moduleBuilder(const std::string& path) {
  if (path.empty() || ::access(path.c_str(), F_OK) != 0)
    return failingBuilder(Error::New(
        "inference unavailable: this analyzer has no inference engine; install the engine module " +
        std::string(enginemod::kModuleFile) + " next to the program to run object detection"));
  // The module stays loaded for the life of the process: its detectors'
  // code lives there.
  void* lib = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (lib == nullptr) {
    const char* why = ::dlerror();
    return failingBuilder(Errorf("inference unavailable: engine module %q: %s", path, why ? why : "cannot load"));
  }
  auto open = reinterpret_cast<enginemod::OpenFn>(::dlsym(lib, enginemod::kOpenSymbol));
  if (open == nullptr)
    return failingBuilder(
        Errorf("inference unavailable: engine module %q: no entry %s", path, std::string(enginemod::kOpenSymbol)));
  return [open](const Config& cfg, const std::string& model, const std::string& ep, int scale) -> Result<Built> {
    enginemod::Request req{.model = model,
                           .ep = ep,
                           .scale = scale,
                           .labels = cfg.Labels,
                           .ocr_model = cfg.OCRModel,
                           .ocr_min_conf = cfg.OCRMinConf,
                           .embed_model = cfg.EmbedModel,
                           .gender_model = cfg.GenderModel,
                           .gender_min_conf = cfg.GenderMinConf,
                           .landmark_model = cfg.LandmarkModel};
    enginemod::Opened o;
    open(req, o);
    if (!o.detector) return platform::Fail(Error::New(o.error.empty() ? "inference unavailable" : o.error));
    return Built{std::make_unique<ModuleInferencer>(std::move(o.detector)), o.ep};
  };
}

BuildFn defaultBuilder() { return moduleBuilder(engineModulePath()); }

}  // namespace lw::analyzer
