/*
 * Judges a freshly started service by polling its state and pinging the agent's port, and suspends
 * its restart actions meanwhile. holdNewBuild returns at once on a lasting fault, but carries a
 * possibly passing one in a variable that the next look overwrites. RestartsHeldBack must outlive
 * the hold and any rollback, since its destructor brings the restarts back.
 */
#include "update/new_build_hold.h"

#include <algorithm>

#include "platform/tcp_exchange.h"
#include "settings/service_names.h"
#include "util/format.h"
#include "util/json.h"

namespace qvx {

namespace {

constexpr std::chrono::seconds kPingConnect{2};
constexpr std::chrono::seconds kPingDeadline{5};

}  // namespace

bool answersPing(int64_t port) {
  auto reply =
      tcpExchange(strf("127.0.0.1:%d", port), "{\"cmd\":\"ping\"}\n", kPingConnect, kPingDeadline);
  if (!reply) return false;
  auto doc = parseJson(reply.value());
  return doc && doc->is_object() && doc->contains("ok");
}

std::optional<std::string> holdNewBuild(platform::Service& svc, int64_t port,
                                        const HoldTimes& times, const Sleep& sleep) {
  // The defaults give 30000 / 1000 = 30 looks, and a hold shorter than the poll still gets one.
  // The poll is a divisor, so it must not be zero. Time spent on pings comes on top of the hold.
  const auto looks = std::max<int64_t>(1, times.hold / times.poll);
  bool answered = false;
  std::optional<std::string> last;
  for (int64_t look = 1; look <= looks; ++look) {
    sleep(times.poll);
    auto state = svc.queryState();
    if (!state) return "查询服务状态失败: " + state.error();
    if (state.value() != platform::kServiceRunning &&
        state.value() != platform::kServiceStartPending)
      return "服务" + stateStr(state.value());
    if (!answersPing(port)) {
      // Not yet listening is allowed for a while; no longer answering is not.
      if (answered) return strf("端口 %d 不再回 ping", port);
      last = strf("端口 %d 一直不回 ping", port);
      continue;
    }
    answered = true;
    // A service that answers while still starting fails only if this was the last look.
    last = state.value() == platform::kServiceRunning
               ? std::nullopt
               : std::optional<std::string>("服务" + stateStr(state.value()));
  }
  return last;
}

RestartsHeldBack::RestartsHeldBack(platform::Service& svc) : svc_(svc) {
  auto current = svc_.queryRecovery();
  if (!current) return;
  auto& [actions, reset] = current.value();
  if (std::none_of(actions.begin(), actions.end(), [](const auto& a) { return a.restart; })) return;
  // As many actions as before, each doing nothing: Windows takes a list without actions as
  // no change at all.
  std::vector<platform::RecoveryAction> none(actions.size(), platform::RecoveryAction{false, {}});
  // saved_ is filled only when the change went through, so the destructor restores nothing it did
  // not replace.
  if (svc_.setRecovery(none, reset)) saved_ = std::move(current.value());
}

RestartsHeldBack::~RestartsHeldBack() {
  if (saved_) (void)svc_.setRecovery(saved_->first, saved_->second);
}

}  // namespace qvx
