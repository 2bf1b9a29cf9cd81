#pragma once
// Route groups; each registers its routes on the router.
#include <functional>
#include <shared_mutex>

#include "internal/api/router.hpp"
#include "internal/knowledge/repo.hpp"
#include "internal/generation/history.hpp"
#include "internal/llm/repo.hpp"
#include "internal/prompt/prompt.hpp"

namespace velmora::kb::api {

struct MasterKeyState {
  std::shared_mutex& lock;
  bool& set;
};

void RegisterConfig(Router& r, MasterKeyState state);
void RegisterKnowledgeBases(Router& r, knowledge::Repo& repo);
void RegisterLLMConfig(Router& r, llm::Repo& repo);
void RegisterPrompts(Router& r, prompt::Repo& repo);
void RegisterGenerations(Router& r, generation::Repo& repo);

}  // namespace velmora::kb::api
