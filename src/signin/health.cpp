/*
 * Answers both probes without awaiting anything: livez looks at no state at all, while readyz
 * reads the shared State that the sign-in fills in the background. Both build their reply through
 * probe_answer.
 */
#include "signin/health.hpp"

namespace signin {
namespace {

// A probe's answer is about this moment: no cache may keep it.
http::Reply probe_answer(http::status status, std::string word) {
  auto reply = http::text_reply(status, std::move(word));
  reply.message.set(http::field::cache_control, "no-store");
  return reply;
}

}  // namespace

async::awaitable<http::Reply> livez(const http::Request&) { co_return probe_answer(http::status::ok, "ok"); }

async::awaitable<http::Reply> readyz(const http::Request&, const State& state) {
  // The client is tested along with the phase because the next check dereferences clientStatic.
  if (state.phase != Phase::signed_in || !state.clientStatic)
    co_return probe_answer(http::status::service_unavailable, "not_signed_in");
  if (state.clientStatic->connection_state_name() != "ready")
    co_return probe_answer(http::status::service_unavailable, "not_connected");
  co_return probe_answer(http::status::ok, "ready");
}

}  // namespace signin
