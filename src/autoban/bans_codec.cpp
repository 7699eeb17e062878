// bans.json as text: written and read without a document in between. At 10,000 bans the
// document of the file would be megabytes, built at every read of the store.
#include <algorithm>
#include <cmath>

#include "autoban/ban_store.h"
#include "util/json.h"

namespace qvx {

namespace {

// The events of a reading of bans.json, kept as the entries they make: a list of objects,
// each with "ip" (a string; null or missing is "") and "until" (a number, cut to a whole
// second; anything else is 0). A duplicate member counts by its last value. An entry whose
// "ip" is of another type is dropped alone, and so is what the list holds besides objects.
class BanEntriesReader : public nlohmann::json_sax<Json> {
 public:
  std::vector<BanEntry> entries;
  bool isList = false;  // the text is a list, or null (an empty store)

  bool null() override { return scalar(Kind::Null); }
  bool boolean(bool) override { return scalar(Kind::Other); }
  bool number_integer(number_integer_t n) override { return scalar(Kind::Number, n); }
  bool number_unsigned(number_unsigned_t n) override {
    return scalar(Kind::Number, static_cast<int64_t>(std::min<uint64_t>(n, INT64_MAX)));
  }
  bool number_float(number_float_t d, const string_t&) override {
    double whole = std::trunc(d);
    return scalar(Kind::Number,
                  whole > -9.2e18 && whole < 9.2e18 ? static_cast<int64_t>(whole) : 0);
  }
  bool string(string_t& s) override { return scalar(Kind::String, 0, &s); }
  bool binary(binary_t&) override { return scalar(Kind::Other); }

  bool start_object(std::size_t) override { return open('o'); }
  bool start_array(std::size_t) override { return open('a'); }
  bool key(string_t& k) override {
    if (inEntry()) member_ = k == "ip" ? Member::Ip : k == "until" ? Member::Until : Member::None;
    return true;
  }
  bool end_object() override {
    if (inEntry() && ipValid_) entries.push_back({std::move(ip_), until_});
    open_.pop_back();
    return true;
  }
  bool end_array() override {
    open_.pop_back();
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

 private:
  enum class Kind { Null, Number, String, Other };
  enum class Member { None, Ip, Until };

  // Inside an object that is an element of the top-level list.
  bool inEntry() const { return open_.size() == 2 && open_[0] == 'a' && open_[1] == 'o'; }

  // A value: the whole text, a member of an entry, or something the store does not read.
  bool scalar(Kind kind, int64_t number = 0, string_t* text = nullptr) {
    if (open_.empty()) isList = kind == Kind::Null;
    if (!inEntry()) return true;
    if (member_ == Member::Ip) {
      ipValid_ = kind == Kind::String || kind == Kind::Null;
      if (text)
        ip_ = std::move(*text);
      else
        ip_.clear();
    } else if (member_ == Member::Until) {
      until_ = kind == Kind::Number ? number : 0;
    }
    return true;
  }
  bool open(char container) {
    if (open_.empty())
      isList = container == 'a';
    else
      scalar(Kind::Other);  // a list or object as an entry's member
    if (container == 'o' && open_.size() == 1 && open_[0] == 'a') {
      ip_.clear();
      ipValid_ = true;
      until_ = 0;
    }
    open_.push_back(container);
    return true;
  }

  std::string open_;  // the containers open around the next event, outermost first
  Member member_ = Member::None;
  std::string ip_;
  bool ipValid_ = true;
  int64_t until_ = 0;
};

}  // namespace

std::string encodeBans(const std::vector<BanEntry>& bans) {
  std::string out = "[";
  for (const auto& b : bans) {
    if (out.size() > 1) out += ',';
    out += "{\"ip\":" + dumpCompact(Json(b.ip)) + ",\"until\":" + std::to_string(b.until) + "}";
  }
  return out + "]";
}

std::optional<std::vector<BanEntry>> decodeBans(std::string_view text) {
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  BanEntriesReader reader;
  if (!Json::sax_parse(text, &reader) || !reader.isList) return std::nullopt;
  return std::move(reader.entries);
}

}  // namespace qvx
