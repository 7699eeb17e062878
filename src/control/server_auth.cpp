// Request classification and the checks of a control request.
#include "control/server.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "platform/crypto.h"
#include "settings/config.h"
#include "settings/version.h"
#include "util/hex.h"
#include "util/json.h"
#include "util/text.h"

namespace qvx {

namespace {
constexpr int64_t kNonceLifetime = 300;
constexpr int64_t kFailWindow = 300;
constexpr int kFailLimit = 10;
// Bounds on the two tables a spread-out flood from many sources could grow: about 60 bytes
// a nonce and 100 a source.
constexpr size_t kMaxNonces = size_t(1) << 18;
constexpr size_t kMaxFailHosts = size_t(1) << 16;
constexpr int64_t kClockSkew = 120;

const std::string& pingReply() {
  static const std::string reply =
      okReply(Json{{"app", "quorvex"}, {"os", "windows"}, {"version", std::string(agentVersion)}});
  return reply;
}
}  // namespace

std::string hostOf(std::string_view address) {
  if (!address.empty() && address.front() == '[') {
    size_t close = address.find("]:");
    if (close == std::string_view::npos || address.find(']', close + 1) != std::string_view::npos)
      return std::string(address);
    return std::string(address.substr(1, close - 1));
  }
  size_t colon = address.rfind(':');
  if (colon == std::string_view::npos || address.find(':') != colon) return std::string(address);
  return std::string(address.substr(0, colon));
}

std::string bwPass(const Config& config) {
  std::string digest = platform::sha256(std::string(QVX_BW_PASS_PREFIX) + config.token);
  return toHex(std::string_view(digest).substr(0, 8));
}

bool Server::isLegacyLine(std::string_view line) {
  return line.empty() || line.substr(0, 4) == "QVX1";
}

Answer controlAnswer(std::string reply) {
  if (reply.empty()) reply = kReplyNoOutput;
  return Answer{std::move(reply), std::chrono::seconds(30)};
}

std::optional<Answer> Server::answerLine(const std::string& host, std::string_view line) {
  if (!isLegacyLine(line)) return controlAnswer(control(host, line));
  auto answer = legacyAnswer(line);
  if (!answer && !line.empty()) punishBW(host);
  return answer;
}

std::optional<Answer> Server::legacyAnswer(std::string_view line) {
  if (!bwAllowed(line)) return std::nullopt;
  return Answer{bandwidthJSON(), std::chrono::seconds(6)};
}

bool Server::bwAllowed(std::string_view line) {
  Config cfg = loadConfig();
  if (line.empty()) return cfg.allowLegacyBW;
  auto fields = splitFields(line);
  return fields.size() == 2 && fields[0] == "QVX1" && equalFoldAscii(fields[1], bwPass(cfg));
}

std::string Server::control(const std::string& host, std::string_view line) {
  Config cfg = loadConfig();
  auto checked = checkControl(host, line, cfg);
  if (auto* reply = std::get_if<std::string>(&checked)) return std::move(*reply);
  return dispatch(host, std::get<ReqMsg>(checked), cfg);
}

std::variant<std::string, ReqMsg> Server::checkControl(const std::string& host,
                                                       std::string_view line, const Config& cfg) {
  if (cfg.allowedIPs && !cfg.allowedIPs->empty()) {
    bool listed = false;
    for (const auto& entry : *cfg.allowedIPs) listed = listed || trimSpace(entry) == host;
    if (!listed) return errorReply("来源 IP 不在白名单");
  }
  if (failCount(host) >= kFailLimit) return errorReply("失败过多, 稍后再试");
  auto req = parseReqMsg(line);
  if (!req) return errorReply("请求格式错误");
  if (req->cmd == "ping") return pingReply();
  // The difference is taken in 128 bits: a hostile ts must not overflow it.
  __int128 skew = static_cast<__int128>(clock_.unixSeconds()) - req->ts;
  if (skew < -kClockSkew || skew > kClockSkew) return errorReply("时间戳超窗");
  // Only a signed request is remembered: nonces of unsigned ones would let anyone fill
  // the table and lock the manager out until they age out.
  if (req->nonce.empty()) return errorReply("nonce 无效/重复");
  NonceKey key = nonceKey(req->nonce);
  if (nonceSeen(key)) return errorReply("nonce 无效/重复");
  if (!hmacEqual(cfg.token, req->cmd, req->ts, req->nonce, req->args, req->hmac)) {
    addFail(host);
    return errorReply("鉴权失败(token 或签名不对)");
  }
  // Seen meanwhile (the same request twice at once) or no room left.
  if (usedNonce(key)) return errorReply("nonce 无效/重复");
  return std::move(*req);
}

Server::NonceKey Server::nonceKey(const std::string& nonce) {
  std::string digest = platform::sha256(nonce);
  NonceKey key;
  std::memcpy(&key.hi, digest.data(), 8);
  std::memcpy(&key.lo, digest.data() + 8, 8);
  return key;
}

// Expiries are recorded in clock order; should the clock step back, an entry waits behind
// a later one and is kept a little longer, never dropped early. Called with mu_ held.
void Server::forgetExpiredNonces() {
  int64_t now = clock_.unixSeconds();
  while (!seenByExpiry_.empty() && seenByExpiry_.front().first < now) {
    seen_.erase(seenByExpiry_.front().second);
    seenByExpiry_.pop_front();
  }
}

bool Server::nonceSeen(const NonceKey& key) {
  std::lock_guard lock(mu_);
  forgetExpiredNonces();
  return seen_.count(key) || seen_.size() >= kMaxNonces;
}

bool Server::usedNonce(const std::string& nonce) {
  return usedNonce(nonceKey(nonce));
}

bool Server::usedNonce(const NonceKey& key) {
  std::lock_guard lock(mu_);
  forgetExpiredNonces();
  int64_t now = clock_.unixSeconds();
  if (seen_.count(key)) return true;
  // Forgetting a nonce inside its lifetime would let it be replayed: when the table is
  // full, new requests are refused until entries age out.
  if (seen_.size() >= kMaxNonces) return true;
  seen_.insert(key);
  seenByExpiry_.emplace_back(now + kNonceLifetime, key);
  return false;
}

void Server::addFail(const std::string& host) {
  std::lock_guard lock(mu_);
  int64_t now = clock_.unixSeconds();
  dropStaleFailures(now);
  if (fail_.size() >= kMaxFailHosts && !fail_.count(host)) {
    lastFailSweep_ = 0;
    dropStaleFailures(now);
    if (fail_.size() >= kMaxFailHosts) dropOldestFailures();
  }
  auto& times = fail_[host];
  std::erase_if(times, [now](int64_t t) { return now - t >= kFailWindow; });
  times.push_back(now);
}

// Forgets the eighth of the sources whose last failure is oldest.
void Server::dropOldestFailures() {
  std::vector<int64_t> last;
  last.reserve(fail_.size());
  for (const auto& [host, times] : fail_) last.push_back(times.empty() ? 0 : times.back());
  auto cut = last.begin() + static_cast<std::ptrdiff_t>(last.size() / 8);
  std::nth_element(last.begin(), cut, last.end());
  const int64_t limit = *cut;
  size_t toDrop = last.size() / 8 + 1;
  for (auto it = fail_.begin(); it != fail_.end() && toDrop > 0;) {
    if (it->second.empty() || it->second.back() <= limit) {
      it = fail_.erase(it);
      --toDrop;
    } else {
      ++it;
    }
  }
}

int Server::failCount(const std::string& host) {
  std::lock_guard lock(mu_);
  int64_t now = clock_.unixSeconds();
  auto it = fail_.find(host);
  if (it == fail_.end()) return 0;
  int n = 0;
  for (int64_t t : it->second) n += now - t < kFailWindow;
  return n;
}

size_t Server::failTableSize() {
  std::lock_guard lock(mu_);
  return fail_.size();
}

// Hosts whose every failure has aged out are forgotten, so addresses that never come
// back do not accumulate. Runs at most once per window; counts do not change.
void Server::dropStaleFailures(int64_t now) {
  if (now - lastFailSweep_ < kFailWindow) return;
  lastFailSweep_ = now;
  for (auto it = fail_.begin(); it != fail_.end();) {
    if (it->second.empty() || now - it->second.back() >= kFailWindow)
      it = fail_.erase(it);
    else
      ++it;
  }
}

}  // namespace qvx
