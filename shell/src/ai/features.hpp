#pragma once
// The AI feature commands' bodies, free of the dispatcher so tests can run
// them on their own threads.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/result.hpp"
#include "state/app_state.hpp"

namespace nw::ai {

struct RewriteArgs {
    std::string text, instruction;
    std::optional<std::string> request_id;
    bool light = false;
};
// `emit` gets (delta, text so far) for each chunk while the request stands
// and answers how many bytes the event took as it was sent.
using ChunkSink = std::function<std::size_t(const std::string& delta, const std::string& text)>;
Result<std::string> ai_rewrite_run(AppState& app, const std::string& window, const RewriteArgs& args,
                                   const ChunkSink& emit);

Result<std::string> ai_complete_run(AppState& app, const std::string& before, const std::string& after);

Result<std::vector<std::string>> ai_label_run_all(AppState& app, const std::string& window,
                                                  const std::vector<std::string>& lines,
                                                  const std::optional<std::string>& request_id);

Result<std::vector<std::string>> ai_models_run(AppState& app, const std::optional<std::string>& base_url,
                                               const std::optional<std::string>& api_key);

Result<std::string> ai_test_run(AppState& app);

// Pure steps, for tests.
std::string remove_overlap(const std::string& answer, const std::string& after);
std::string shorten_label_line(const std::string& line);

}  // namespace nw::ai
