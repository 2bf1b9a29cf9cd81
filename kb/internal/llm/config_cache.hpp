#pragma once
// The newest LLM configuration, opened once: opening its sealed keys costs
// one Argon2id derivation each. The opened configuration is kept sealed in
// guarded memory under the process key, and is opened again only while the
// stored configurations are exactly those it was read from; any change of
// them (in this process or another) drops it, and so does the purge of
// guarded memory with the master key.
//
// The check is cheap: a connection of its own, which never writes, reads
// SQLite's data_version, which moves with every commit made by any other
// connection to the file; only when it moved are the stored rows digested
// again, with a statement kept prepared on that connection.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "internal/llm/repo.hpp"
#include "pkg/cryptic/guarded.hpp"

namespace velmora::kb::llm {

class ConfigCache {
 public:
  ConfigCache(Repo& repo, std::shared_ptr<db::Pool> pool);
  ~ConfigCache();

  // What Repo::Latest answers.
  Result<Config> Latest();
  // What Repo::Latest answers, with the number of the stored state it was
  // read from: the number changes whenever the stored configurations do, so
  // what a caller builds from a configuration serves while it stays the same.
  struct Versioned {
    Config config;
    std::uint64_t version = 0;
  };
  Result<Versioned> LatestVersioned();
  // The number LatestVersioned would answer now, without opening any key;
  // the configuration's own failure when there is none.
  Result<std::uint64_t> Version();

 private:
  struct Watch;
  // Brings the sealed copy up to date and answers its number; `opened` gets
  // the configuration when it was read afresh. The caller holds mu_.
  Result<std::uint64_t> refresh(std::optional<Config>* opened);
  // A digest of every stored configuration row, sealed keys included.
  Result<std::string> fingerprint();

  Repo& repo_;
  std::shared_ptr<db::Pool> pool_;
  std::mutex mu_;
  std::unique_ptr<Watch> watch_;              // null when the file cannot be watched
  std::optional<std::int64_t> data_version_;  // when fingerprint_ was last confirmed
  std::string fingerprint_;
  std::optional<cryptic::Enclave> sealed_;
  std::uint64_t version_ = 0;
};

}  // namespace velmora::kb::llm
