/*
 * Locates the counter file and reads it through the JSON reader, afresh on each call, so an edited
 * file counts from the next read.
 */
#include "collectors/performance/counter_file.h"

#include <filesystem>
#include <system_error>
#include <utility>

namespace vmwp::collectors::performance {
namespace {

class perfCfgService final : public PerfCfgService {
 public:
  perfCfgService(std::shared_ptr<const json::FactoryJSON> factory, std::string path)
      : factory_(std::move(factory)), path_(std::move(path)) {}

  Result<model::PerformanceCounterConfig> GetPerformanceCounterConfig() override {
    model::PerformanceCounterConfig cfg;
    // A failed read returns only the error; whatever the reader had put into cfg is dropped.
    if (Error err = factory_->GetDeserializerJSON()->ReadFile(&cfg, path_)) return err;
    return cfg;
  }

 private:
  std::shared_ptr<const json::FactoryJSON> factory_;
  std::string path_;
};

}  // namespace

std::string CounterFilePath(const std::string& programDir) {
  std::error_code ec;
  std::filesystem::path dir = std::filesystem::absolute(programDir.empty() ? "." : programDir, ec);
  // If the absolute path can't be formed, the directory is used as it was given.
  if (ec) dir = programDir;
  // Normalising works on the text alone: "/opt/a/../b" becomes "/opt/b" without a look at the
  // disk.
  return (dir.lexically_normal() / kCounterFileName).string();
}

PerfCfgServicePtr NewPerfCfgService(std::shared_ptr<const json::FactoryJSON> factory,
                                    std::string path) {
  return std::make_shared<perfCfgService>(std::move(factory), std::move(path));
}

}  // namespace vmwp::collectors::performance
