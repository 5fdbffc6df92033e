/*
 * Serves framed requests from one descriptor and writes one framed reply per request to another.
 * It stops when input ends, a request is malformed, a write fails or a shutdown has been answered.
 * Worker holds the loaded model across requests. Each request alternative is dispatched to an on
 * overload. The text-producing requests share generate, which builds a prompt, runs the model and
 * wipes the prompt. Request frames and reply text are wiped through PromptBuffer once they are no
 * longer needed.
 */
#include "corvane/worker/worker_loop.h"

#include <type_traits>

#include "corvane/llm/framing.h"
#include "corvane/llm/protocol.h"
#include "corvane/worker/llm_bridge.h"
#include "corvane/worker/prompts.h"

namespace corvane::worker {
namespace {

using llm::WorkerResponse;

// end_after is set only by the Shutdown reply; it makes the loop stop after writing that reply.
struct Reply {
  WorkerResponse response;
  bool end_after = false;
};

// A failure has false in its first two fields, no text, and the message as its error.
WorkerResponse failed_response(std::string error) { return {false, false, std::nullopt, std::move(error)}; }

class Worker {
 public:
  Reply handle(const llm::WorkerRequest& request) {
    // std::visit selects the on overload by the request's alternative, so any new request type
    // needs a matching overload before the code will compile.
    return std::visit([this](const auto& r) { return on(r); }, request);
  }

 private:
  Reply on(const llm::LoadModel& r) {
    model_.reset();  // the old model is gone even when the new one fails to load
    auto loaded = load_llm_model(r.model_path, r.n_ctx, r.n_threads, r.n_gpu_layers);
    if (!loaded) return {failed_response(loaded.error().message)};
    model_ = std::move(*loaded);
    return {{true, true, std::nullopt, std::nullopt}};
  }
  // The second field reports whether a model is currently loaded.
  Reply on(const llm::Health&) { return {{true, model_ != nullptr, std::nullopt, std::nullopt}}; }
  Reply on(const llm::Shutdown&) { return {{true, false, std::nullopt, std::nullopt}, true}; }
  Reply on(const llm::Correct& r) { return generate(r, build_correct_prompt, r.max_tokens, r.temperature); }
  // Only Correct passes the request's own temperature; every other generating request uses 0.
  Reply on(const llm::CorrectPair& r) { return generate(r, build_correct_pair_prompt, r.max_tokens, 0.0f); }
  Reply on(const llm::SelectionTranslate& r) {
    return generate(r, build_selection_translate_prompt, r.max_tokens, 0.0f);
  }
  Reply on(const llm::SummarizeDialogue& r) { return generate(r, build_summary_prompt, r.max_tokens, 0.0f); }
  Reply on(const llm::AnalyzeInsights& r) { return generate(r, build_insights_prompt, r.max_tokens, 0.0f); }

  template <class Request>
  Reply generate(const Request& r, Result<PromptTexts> (*build)(const Request&, TemplateSource), int32_t max_tokens,
                 float temperature) {
    if (!model_) return {failed_response("model_not_loaded")};
    auto prompt = build(r, open_prompt_template);
    if (!prompt) return {failed_response(prompt.error().message)};
    auto text = generate_text(model_.get(), prompt->system.text(), prompt->user.text(), max_tokens, temperature);
    // Both prompt buffers are wiped before the result is checked, so they are cleared on the
    // failure path as well.
    prompt->system.wipe();
    prompt->user.wipe();
    if (!text) return {failed_response(text.error().message)};
    return {{true, true, std::move(*text), std::nullopt}};
  }

  LlamaStatePtr model_;
};

}  // namespace

void run_worker_loop(int in_fd, int out_fd) {
  Worker worker;
  while (true) {
    // End of input, a bad length or a short frame: stop without a word.
    auto frame = llm::read_frame(in_fd);
    if (!frame) break;
    auto request = llm::parse_worker_request(*frame);
    // The frame is wiped right after parsing, whether or not the parse succeeded.
    PromptBuffer(std::move(*frame)).wipe();
    if (!request) break;  // a malformed request is never answered
    Reply reply = worker.handle(*request);
    PromptBuffer body(llm::write_worker_response(reply.response));
    // Once the reply text is serialised into body, the separate text copy is wiped.
    if (reply.response.text) PromptBuffer(std::move(*reply.response.text)).wipe();
    // An oversized reply or a gone client ends the loop; nothing partial is written.
    if (!llm::write_frame(out_fd, body.text())) break;
    // A shutdown is acknowledged on the output before the loop stops.
    if (reply.end_after) break;
  }
}

}  // namespace corvane::worker
