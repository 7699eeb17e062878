// winsim run as a child process under its tool names, each test with a state directory of
// its own. Expected texts are written with LF and compared after turning them into the
// CR LF that the console tools print.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/process.h"
#include "util/json.h"

namespace {

namespace fs = std::filesystem;
using qvx::platform::ProcessOutcome;
using qvx::platform::ProcessSpec;
using qvx::platform::runProcess;

// Puts a CR in front of each LF, so "Ok.\n\n" becomes "Ok.\r\n\r\n". The text given must hold
// plain LF: a "\r\n" in it would come out as "\r\r\n" and match no tool's output.
std::string crlf(const std::string& lf) {
  std::string out;
  for (char c : lf) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

// Drops CRs wherever they stand, so a comparison made through it no longer checks line ends. Tests
// that care about them compare the raw output with crlf().
std::string lfOnly(const std::string& text) {
  std::string out;
  for (char c : text)
    if (c != '\r') out += c;
  return out;
}

// Binary mode keeps CR LF as the file has it. A file that cannot be opened gives an empty string
// and no error, so callers notice it through the checks they make on the text.
std::string readText(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

// A fixture file of real tool output, or nullopt when the fixtures folder is not present.
std::optional<std::string> fixture(const std::string& name) {
  const char* dir = std::getenv("QVX_FIXTURES");
  // An empty QVX_FIXTURES counts as unset. The fallback is relative, so it depends on the working
  // directory the tests are started from.
  fs::path p = fs::path(dir && *dir ? dir : "../shared/fixtures") / name;
  // Callers wrap the comparison in an if, so without the fixture the rest of the test still runs
  // and can pass.
  if (!fs::exists(p)) return std::nullopt;
  return readText(p);
}

// Lines without trailing blanks: the published copies of real output lost them.
std::string stripLineEnds(const std::string& text) {
  std::string out, line;
  std::istringstream in(lfOnly(text));
  while (std::getline(in, line)) {
    // For a line of blanks alone find_last_not_of gives npos, and npos + 1 wraps to 0, so the
    // whole line is erased. "LocalIP:   " becomes "LocalIP:" and blanks inside a line stay.
    line.erase(line.find_last_not_of(' ') + 1);
    // The last line gets an LF even when the input ended without one; the allprofiles test relies
    // on that after cutting its text short.
    out += line + "\n";
  }
  return out;
}

// What run() hands back of a finished process. The texts are as captured, CR LF included. With
// merged output the tool's errors are in out; err is for the runs made with merge off.
struct Result {
  int code = -1;
  std::string out;
  std::string err;
  bool timedOut = false;
};

// Gives each test a fresh state directory and steers winsim through environment variables, which
// the child processes take over from this one. The variables belong to the whole process, so two
// of these tests cannot run at the same time in one process, though separate test processes can.
class Winsim : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device rd;
    // The random number keeps apart test processes running side by side, which share the temp
    // directory.
    state_ = fs::temp_directory_path() / ("winsim-test-" + std::to_string(rd()));
    fs::create_directories(state_);
    setenv("WINSIM_STATE", state_.c_str(), 1);
    // Some tests end with WINSIM_ADMIN still "0" and leave the clearing to this line; without it
    // the next test in the process would run unelevated.
    unsetenv("WINSIM_ADMIN");
    unsetenv("WINSIM_LANG");
    const char* bin = std::getenv("QVX_WINSIM_BIN");
    // A fatal failure here skips the test body, but TearDown still runs. state_ is set by then, so
    // the directory is removed in that case too.
    ASSERT_TRUE(bin && *bin) << "QVX_WINSIM_BIN names the directory of the tool links";
    bin_ = bin;
  }
  void TearDown() override {
    std::error_code ec;
    // The error_code form does not throw, so a directory that cannot be removed does not fail a
    // test that has passed.
    fs::remove_all(state_, ec);
  }

  // Runs a tool (or "winsim" itself) with output and errors merged, as the agent does.
  Result run(const std::string& tool, std::vector<std::string> args, const std::string& lang = "en",
             std::chrono::milliseconds timeout = std::chrono::seconds(20),
             std::optional<std::string> input = std::nullopt, bool merge = true) {
    // Set anew for each run, so a language does not carry over from one call to the next. It
    // changes the environment of the whole process, so run() must not be called from several
    // threads at once.
    setenv("WINSIM_LANG", lang.c_str(), 1);
    // read_symlink returns the link's text as stored and does not resolve it against bin_, so the
    // netsh link has to hold a target that is valid from the working directory, such as an
    // absolute path.
    ProcessSpec launch;
    // The links all lead to the winsim executable, which runs its own commands under its
    // own name.
    launch.program = (tool == "winsim" ? fs::read_symlink(bin_ / "netsh") : bin_ / tool).string();
    launch.args = std::move(args);
    launch.timeout = timeout;
    launch.input = std::move(input);
    launch.mergeStderr = merge;
    auto r = runProcess(launch);
    return Result{r.exitCode, r.out, r.err, r.outcome == ProcessOutcome::TimedOut};
  }

  // Callers leave out the first word: netsh({"firewall", "show", "rule", "name=all"}) runs "netsh
  // advfirewall firewall show rule name=all".
  Result netsh(std::vector<std::string> args, const std::string& lang = "en") {
    args.insert(args.begin(), "advfirewall");
    return run("netsh", std::move(args), lang);
  }

  // Reads the rules from winsim's own JSON dump, so a check on what is stored does not depend on
  // the netsh listing. A dump that does not parse gives a null Json, whose size() is 0 and which a
  // loop passes over.
  qvx::Json rules() {
    auto j = qvx::parseJson(run("winsim", {"dump", "rules"}).out);
    return j ? *j : qvx::Json();
  }

  // Tests also look into this directory directly: ".lock", "events.feed" and "pfirewall.log" are
  // there.
  fs::path state_;
  fs::path bin_;
};

// Passed as one argument, so the blank in "Terminal Server" needs no quotes. The short HKLM is
// what callers type; reg prints it back as HKEY_LOCAL_MACHINE.
const char* const kRdpKey =
    "HKLM\\SYSTEM\\CurrentControlSet\\Control\\Terminal Server\\WinStations\\RDP-Tcp";

// --- the state's lock ---

// Under Wine, winsim's Windows build locks the state with LockFileEx, which Wine keeps as a
// record lock on the first byte of ".lock"; the tests' own winsim runs here must wait for
// it, or the two overwrite each other's changes.
TEST_F(Winsim, WaitsForARecordLockOnTheState) {
  // No winsim has run in this state directory yet, so O_CREAT makes the lock file here.
  int fd = ::open((state_ / ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  ASSERT_GE(fd, 0);
  // The empty braces zero l_start, so the lock begins at byte 0. The length has to be 1, as 0
  // would mean up to the end of the file. The byte itself need not exist: a record lock may lie
  // beyond the end of an empty file.
  struct flock byte0 {};
  byte0.l_type = F_WRLCK;
  byte0.l_whence = SEEK_SET;
  byte0.l_len = 1;
  // F_SETLK fails at once when the lock is taken, where F_SETLKW would wait. A record lock belongs
  // to the process and is not inherited, so the winsim child started below does conflict with it.
  ASSERT_EQ(::fcntl(fd, F_SETLK, &byte0), 0);
  std::atomic<bool> done{false};
  // netsh() blocks until its child ends, so it needs a thread of its own while this one holds the
  // lock. The main thread starts no run before the join, which keeps the setenv in run() from
  // racing.
  std::thread add([&] {
    netsh({"firewall", "add", "rule", "name=Locked", "dir=in", "action=allow", "protocol=TCP",
           "localport=81"});
    done = true;
  });
  // Half a second is ample for an unblocked run to finish, and far below the 20 s limit after
  // which run() would give up on the waiting child.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_FALSE(done) << "ran while another program held the state";
  ::close(fd);  // releases the lock
  add.join();
  // done says only that the run ended, whatever its exit code. The dump on the next line shows
  // that the change was made once the lock was free.
  EXPECT_TRUE(done);
  EXPECT_NE(run("winsim", {"dump", "rules"}).out.find(R"("name": "Locked")"), std::string::npos);
}

// --- netsh rules ---

TEST_F(Winsim, RuleAddedThenShownInEnglishAndChineseAsWindowsPrintsIt) {
  // No protocol is given, so the listing says "Any" and has no port lines. The TCP rule further
  // down gets both a local and a remote port line.
  Result add = netsh({"firewall", "add", "rule", "name=OneToOneSupport", "dir=in", "action=allow",
                      "profile=private"});
  EXPECT_EQ(add.code, 0);
  EXPECT_EQ(add.out, crlf("Ok.\n\n"));
  // Written without the blank line before and after it, because the fixture lacks them. The
  // comparison with the tool's output adds both.
  const std::string english =
      "Rule Name:                            OneToOneSupport\n"
      "----------------------------------------------------------------------\n"
      "Enabled:                              Yes\n"
      "Direction:                            In\n"
      "Profiles:                             Private\n"
      "Grouping:                             \n"
      "LocalIP:                              Any\n"
      "RemoteIP:                             Any\n"
      "Protocol:                             Any\n"
      "Edge traversal:                       No\n"
      "Action:                               Allow\n"
      "Ok.\n";
  Result show = netsh({"firewall", "show", "rule", "name=OneToOneSupport"});
  EXPECT_EQ(show.code, 0);
  EXPECT_EQ(show.out, crlf("\n" + english + "\n"));
  if (auto real = fixture("netsh_show_rule_en_single-rule_private-profile_onetoonesupport.txt")) {
    EXPECT_EQ(english, *real);
  }

  // No profile is given here, and the rule then applies to all three, listed in the order domain,
  // private, public.
  ASSERT_EQ(netsh({"firewall", "add", "rule", "name=Chrome CDP 9222", "dir=in", "action=allow",
                   "protocol=TCP", "localport=9222"},
                  "zh-CN")
                .out,
            crlf("确定。\n\n"));
  // Labels are padded by their width on screen, where a Chinese character takes two columns: 规则名称:
  // is nine wide and has four blanks fewer than 协议:, which is five wide. Padding by character
  // count would break this text.
  const std::string chinese =
      "规则名称:                             Chrome CDP 9222\n"
      "----------------------------------------------------------------------\n"
      "已启用:                               是\n"
      "方向:                                 入\n"
      "配置文件:                             域,专用,公用\n"
      "分组:                                 \n"
      "本地 IP:                              任何\n"
      "远程 IP:                              任何\n"
      "协议:                                 TCP\n"
      "本地端口:                             9222\n"
      "远程端口:                             任何\n"
      "边缘遍历:                             否\n"
      "操作:                                 允许\n"
      "确定。\n";
  Result zh = netsh({"firewall", "show", "rule", "name=Chrome CDP 9222"}, "zh-CN");
  EXPECT_EQ(zh.out, crlf("\n" + chinese + "\n"));
  if (auto real =
          fixture("netsh_show_rule_zh-CN_chrome-cdp_chat-transcript_whitespace-collapsed.txt")) {
    // The published copy collapsed the padding to one blank and dropped the empty value's.
    std::string collapsed = std::regex_replace(chinese, std::regex(": +"), ": ");
    // Has to follow the first replacement. The empty group line has a long run of blanks after its
    // colon; the first step leaves ": \n" of it, and only then does this pattern match and give
    // ":\n".
    collapsed = std::regex_replace(collapsed, std::regex(": \n"), ":\n");
    // The fixture's first line is not tool output compared here: the text after its first LF is
    // taken, and that starts with the blank line put in front of collapsed.
    EXPECT_EQ("\n" + collapsed, real->substr(real->find('\n') + 1));
  }
}

TEST_F(Winsim, VerboseListingOfInboundRulesOnly) {
  ASSERT_EQ(netsh({"firewall", "add", "rule", "name=RdpBlock-203.0.113.7", "dir=in", "action=block",
                   "remoteip=203.0.113.7", "protocol=TCP", "localport=3389", "enable=yes"})
                .code,
            0);
  Result all = netsh({"firewall", "show", "rule", "name=all", "dir=in", "verbose"});
  ASSERT_EQ(all.code, 0);
  const std::string text = lfOnly(all.out);
  // The block ends in "Ok.", so the added rule must be the last one listed. "verbose" accounts for
  // the InterfaceTypes, Security and Rule source lines, which the plain listing in the test above
  // does not have.
  EXPECT_NE(text.find("\n\nRule Name:                            RdpBlock-203.0.113.7\n"
                      "----------------------------------------------------------------------\n"
                      "Enabled:                              Yes\n"
                      "Direction:                            In\n"
                      "Profiles:                             Domain,Private,Public\n"
                      "Grouping:                             \n"
                      "LocalIP:                              Any\n"
                      "RemoteIP:                             203.0.113.7/32\n"
                      "Protocol:                             TCP\n"
                      "LocalPort:                            3389\n"
                      "RemotePort:                           Any\n"
                      "Edge traversal:                       No\n"
                      "InterfaceTypes:                       Any\n"
                      "Security:                             NotRequired\n"
                      "Rule source:                          Local Setting\n"
                      "Action:                               Block\n"
                      "Ok.\n\n"),
            std::string::npos)
      << text;
  // An ICMP rule has a table of types and codes where a TCP rule has its port lines. The blank
  // after "Any" is part of the padding and has to match.
  EXPECT_NE(text.find("Protocol:                             ICMPv4\n"
                      "                                      Type    Code\n"
                      "                                      8       Any \n"
                      "Edge traversal:"),
            std::string::npos);
  EXPECT_NE(text.find("Grouping:                             Remote Desktop\n"), std::string::npos);
  // Two signs of an outbound rule, its direction line and the ending of a rule name, so that a
  // rule listed by mistake is noticed either way.
  EXPECT_EQ(text.find("Direction:                            Out"), std::string::npos);
  EXPECT_EQ(text.find("(UDP-Out)"), std::string::npos);
  // One block per rule, each after a blank line (the listing starts with one).
  size_t names = 0, blankBefore = 0;
  for (size_t at = text.find("Rule Name:"); at != std::string::npos;
       at = text.find("Rule Name:", at + 1)) {
    ++names;
    // The first heading is at offset 1, with just one LF before it. There at - 2 would wrap to a
    // huge position and compare() would throw, so that heading is checked on text[0] alone.
    if (at == 1 ? text[0] == '\n' : text.compare(at - 2, 2, "\n\n") == 0) ++blankBefore;
  }
  EXPECT_EQ(names, 6u);  // five inbound built-in rules and the one added
  EXPECT_EQ(blankBefore, names);
}

TEST_F(Winsim, DeleteCountsRulesOfOneNameThenNothingMatches) {
  // Rules may share a name: adding the second "Twice" neither fails nor replaces the first. This
  // leaves two inbound rules and one outbound.
  for (const char* dir : {"dir=in", "dir=in", "dir=out"})
    ASSERT_EQ(netsh({"firewall", "add", "rule", "name=Twice", dir, "action=allow"}).code, 0);
  // dir narrows the match, so two of the three rules go and the outbound one is left for the later
  // steps.
  Result del = netsh({"firewall", "delete", "rule", "name=Twice", "dir=in"});
  EXPECT_EQ(del.code, 0);
  EXPECT_EQ(del.out, crlf("Deleted 2 rule(s).\nOk.\n\n"));
  Result show = netsh({"firewall", "show", "rule", "name=Twice", "dir=in"});
  EXPECT_EQ(show.code, 1);
  EXPECT_EQ(show.out, crlf("No rules match the specified criteria.\n"));
  EXPECT_EQ(netsh({"firewall", "show", "rule", "name=Twice"}).code, 0);  // the outbound one

  // Without dir the delete takes the remaining outbound rule. The fixture holds a delete and the
  // show after it in one text, so the two outputs are joined for the comparison.
  Result last = netsh({"firewall", "delete", "rule", "name=Twice"});
  Result none = netsh({"firewall", "show", "rule", "name=Twice"});
  if (auto real = fixture("netsh_delete-then-show_en_deleted-1-rule_no-rules-match.txt")) {
    EXPECT_EQ(lfOnly(last.out + none.out), *real);
  }
  EXPECT_EQ(netsh({"firewall", "show", "rule", "name=Twice"}, "zh-CN").out,
            crlf("没有与指定标准相匹配的规则。\n"));
  // A delete that matches nothing exits with 1, as a show does.
  EXPECT_EQ(netsh({"firewall", "delete", "rule", "name=Twice"}).code, 1);
}

TEST_F(Winsim, SetRuleSwitchesByNameAndByLocalizedGroup) {
  ASSERT_EQ(netsh({"firewall", "add", "rule", "name=Tavimor-Port-8080-TCP", "dir=in",
                   "action=allow", "protocol=TCP", "localport=8080"})
                .code,
            0);
  // The words before "new" choose the rules, those after it say what to change.
  Result off = netsh(
      {"firewall", "set", "rule", "name=Tavimor-Port-8080-TCP", "dir=in", "new", "enable=no"});
  EXPECT_EQ(off.code, 0);
  EXPECT_EQ(off.out, crlf("Updated 1 rule(s).\nOk.\n\n"));
  EXPECT_NE(netsh({"firewall", "show", "rule", "name=Tavimor-Port-8080-TCP"})
                .out.find("Enabled:                              No\r\n"),
            std::string::npos);

  struct Case {
    const char* lang;
    const char* group;
    int code;
    const char* out;
  };
  // The built-in group answers to its name in the system's language only.
  const Case cases[] = {
      {"en", "group=远程桌面", 1, "No rules match the specified criteria.\n"},
      {"en", "group=Remote Desktop", 0, "Updated 3 rule(s).\nOk.\n\n"},
      {"zh-CN", "group=Remote Desktop", 1, "没有与指定标准相匹配的规则。\n"},
      {"zh-CN", "group=远程桌面", 0, "已更新 3 规则。\n确定。\n\n"},
  };
  // The order matters for the counts. The second case disables the group's three rules, yet the
  // fourth still reports 3, so the number is of the rules matched and not of those whose setting
  // changed.
  for (const auto& c : cases) {
    Result r = netsh({"firewall", "set", "rule", c.group, "new", "enable=no"}, c.lang);
    EXPECT_EQ(r.code, c.code) << c.lang << " " << c.group;
    EXPECT_EQ(r.out, crlf(c.out)) << c.lang << " " << c.group;
  }
  int disabled = 0;
  // The dump has the group under its English name whatever language the commands ran in, so one
  // comparison covers both.
  for (const auto& r : rules())
    if (r["group"] == "Remote Desktop" && !r["enabled"].get<bool>()) ++disabled;
  EXPECT_EQ(disabled, 3);
  // Added rules go to the end of the list. rules() returns a temporary, so the element is copied;
  // a reference to it would dangle after this line.
  auto mine = rules().back();
  EXPECT_EQ(mine["name"], "Tavimor-Port-8080-TCP");
  EXPECT_FALSE(mine["enabled"].get<bool>());
}

// --- profiles and logging ---

TEST_F(Winsim, ProfilesSwitchOffAndOnWithStateLinesInOrder) {
  struct Case {
    const char* lang;
    const char* state;
    const char* okText;
    const char* stateLine;
  };
  const Case cases[] = {
      {"en", "off", "Ok.\n\n", "State                                 OFF"},
      {"en", "on", "Ok.\n\n", "State                                 ON"},
      {"zh-CN", "off", "确定。\n\n", "状态                                  关闭"},
      {"zh-CN", "on", "确定。\n\n", "状态                                  启用"},
  };
  for (const auto& c : cases) {
    // The cases build on each other in one state directory, so each switch starts from the state
    // that the one before left.
    EXPECT_EQ(netsh({"set", "allprofiles", "state", c.state}, c.lang).out, crlf(c.okText));
    std::string text = lfOnly(netsh({"show", "allprofiles"}, c.lang).out);
    std::vector<std::string> states;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);)
      if (l.rfind("State", 0) == 0 || l.rfind("状态", 0) == 0) states.push_back(l);
    // One state line for each of the three profiles, all equal: "allprofiles" has to reach the
    // domain, private and public profile alike.
    EXPECT_EQ(states, std::vector<std::string>(3, c.stateLine)) << text;
    const char* headers[] = {
        "Domain Profile Settings: ", "Private Profile Settings: ", "Public Profile Settings: ",
        "域配置文件 设置: ",         "专用配置文件 设置: ",        "公用配置文件 设置: "};
    // The output starts with an LF, so the first heading is at offset 1 and already passes the
    // "greater than prev" check against 0.
    size_t prev = 0;
    for (int i = 0; i < 3; ++i) {
      // The first three headings are English and the last three Chinese, so for zh-CN the index i
      // is moved on by 3.
      size_t at = text.find(headers[std::string(c.lang) == "en" ? i : i + 3]);
      ASSERT_NE(at, std::string::npos);
      EXPECT_GT(at, prev);
      prev = at;
    }
  }
  // The loop ended with the firewall on; the fixture shows it off.
  ASSERT_EQ(netsh({"set", "allprofiles", "state", "off"}).code, 0);
  std::string dump = lfOnly(netsh({"show", "allprofiles"}).out);
  ASSERT_EQ(dump.substr(0, 1), "\n");
  // "\nOk.\n\n" is six characters long. This check and the one before it make sure that the cut
  // below takes off just the frame.
  ASSERT_EQ(dump.substr(dump.size() - 6), "\nOk.\n\n");
  if (auto real = fixture("netsh_show_allprofiles_en_htb-academy-notes_state-off.txt")) {
    // Skips the leading LF and the six closing characters: 1 + (size - 7) + 6 = size. The LF of
    // the last state line goes with them, and stripLineEnds puts it back.
    EXPECT_EQ(stripLineEnds(dump.substr(1, dump.size() - 7)), *real);
  }

  // The current profile is the public one, still off from the step above.
  EXPECT_EQ(netsh({"show", "currentprofile", "state"}, "zh-CN").out,
            crlf("\n公用配置文件 设置: \n"
                 "----------------------------------------------------------------------\n"
                 "状态                                  关闭\n"
                 "确定。\n\n"));
}

TEST_F(Winsim, LoggingSettingsAndTheLogFileRecords) {
  // Dropped connections are not being logged yet, so the command succeeds but writes nothing. The
  // count of three records below would be wrong if it did.
  Result before = run("winsim", {"add-fwlog", "203.0.113.7", "3389", "2"});
  EXPECT_EQ(before.code, 0);
  EXPECT_NE(before.out.find("appended 0 record(s)"), std::string::npos);
  // The list's element type is deduced from its first entry, so that one has to be spelled out;
  // the other two are converted to it. args is a copy, which lets the loop put the common words in
  // front.
  for (auto args : {std::vector<std::string>{"droppedconnections", "enable"},
                    {"allowedconnections", "enable"},
                    {"maxfilesize", "32767"}}) {
    args.insert(args.begin(), {"set", "allprofiles", "logging"});
    EXPECT_EQ(netsh(args).out, crlf("Ok.\n\n"));
  }
  // 40000 is above what is accepted, and a refused value leaves the old one in place: the listing
  // below still shows 32767.
  EXPECT_EQ(netsh({"set", "allprofiles", "logging", "maxfilesize", "40000"}).code, 1);
  std::string logging = lfOnly(netsh({"show", "allprofiles", "logging"}).out);
  EXPECT_NE(logging.find("\nPublic Profile Settings: \n"
                         "----------------------------------------------------------------------\n"
                         "LogAllowedConnections                 Enable\n"
                         "LogDroppedConnections                 Enable\n"
                         "FileName                              "
                         "%systemroot%\\system32\\LogFiles\\Firewall\\pfirewall.log\n"
                         "MaxFileSize                           32767\nOk.\n\n"),
            std::string::npos)
      << logging;

  ASSERT_EQ(
      run("reg", {"add", kRdpKey, "/v", "PortNumber", "/t", "REG_DWORD", "/d", "3390", "/f"}).code,
      0);
  // "rdp" stands for the port now in the registry, so these two records show 3390. With no action
  // or protocol given, a record is DROP and TCP.
  ASSERT_EQ(run("winsim", {"add-fwlog", "203.0.113.7", "rdp", "2"}).code, 0);
  ASSERT_EQ(run("winsim", {"add-fwlog", "198.51.100.20", "445", "1", "ALLOW", "UDP"}).code, 0);
  std::string where = run("winsim", {"path", "fwlog"}).out;
  // The path is printed with a line end, which is cut off here.
  fs::path log = where.substr(0, where.find('\n'));
  EXPECT_EQ(log, state_ / "pfirewall.log");
  std::string text = readText(log);
  const std::string header =
      "#Version: 1.5\r\n#Software: Microsoft Windows Firewall\r\n#Time Format: Local\r\n"
      "#Fields: date time action protocol src-ip dst-ip src-port dst-port size tcpflags tcpsyn "
      "tcpack tcpwin icmptype icmpcode info path\r\n\r\n";
  // Checked before the text after it is split into records, since the header's length decides
  // where they begin.
  ASSERT_EQ(text.substr(0, header.size()), header);
  // getline splits at the LF and leaves the CR, which is why both patterns below end in \r.
  std::istringstream records(text.substr(header.size()));
  std::vector<std::string> lines;
  for (std::string l; std::getline(records, l);) lines.push_back(l);
  // Two drops and one allow. The attempt made before logging was switched on has left no record.
  ASSERT_EQ(lines.size(), 3u);
  // The source port is matched as any number. A TCP record has zeros in its sequence,
  // acknowledgement and window fields, where the UDP record below has dashes.
  std::regex drop(
      R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d DROP TCP 203\.0\.113\.7 10\.0\.0\.4 \d+ 3390 0 - 0 0 0 - - - RECEIVE\r)");
  EXPECT_TRUE(std::regex_match(lines[0], drop)) << lines[0];
  EXPECT_TRUE(std::regex_match(lines[1], drop)) << lines[1];
  std::regex allow(
      R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d ALLOW UDP 198\.51\.100\.20 10\.0\.0\.4 \d+ 445 0 - - - - - - - RECEIVE\r)");
  EXPECT_TRUE(std::regex_match(lines[2], allow)) << lines[2];
}

// --- registry and services ---

TEST_F(Winsim, RegistryPortReadsAndWritesInTheRealFormat) {
  Result q = run("reg", {"query", kRdpKey, "/v", "PortNumber"});
  EXPECT_EQ(q.code, 0);
  // 0xd3d is 13 * 256 + 3 * 16 + 13 = 3389, the port of a fresh state. The 3390 written below
  // reads back as 0xd3e.
  const std::string shown =
      "HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Control\\Terminal "
      "Server\\WinStations\\RDP-Tcp\n"
      "    PortNumber    REG_DWORD    0xd3d\n";
  EXPECT_EQ(q.out, crlf("\n" + shown + "\n"));
  if (auto real =
          fixture("reg_query_rdp-tcp_portnumber_zh-CN-win11-host_output-not-localized.txt")) {
    // Whatever the fixture has before its first blank line is skipped, and the result then starts
    // at the key line.
    EXPECT_EQ(real->substr(real->find("\n\n") + 2), shown);
  }

  Result add =
      run("reg", {"add", kRdpKey, "/v", "PortNumber", "/t", "REG_DWORD", "/d", "3390", "/f"});
  EXPECT_EQ(add.code, 0);
  EXPECT_EQ(add.out, crlf("The operation completed successfully.\n\n"));
  // Queried in Chinese to show that the listing stays the same in either language; of the reg
  // outputs, the success message of the add below is translated.
  EXPECT_EQ(run("reg", {"query", kRdpKey, "/v", "PortNumber"}, "zh-CN").out,
            crlf("\nHKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Control\\Terminal "
                 "Server\\WinStations\\RDP-Tcp\n    PortNumber    REG_DWORD    0xd3e\n\n"));
  EXPECT_EQ(run("reg", {"add", kRdpKey, "/v", "PortNumber", "/t", "REG_DWORD", "/d", "3389", "/f"},
                "zh-CN")
                .out,
            crlf("操作成功完成。\n\n"));
  Result missing = run("reg", {"delete", "HKLM\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run",
                               "/v", "Quorvex", "/f"});
  EXPECT_EQ(missing.code, 1);
  EXPECT_EQ(missing.out,
            crlf("ERROR: The system was unable to find the specified registry key or value.\n"));
}

TEST_F(Winsim, FirewallServiceQueryStopAndStart) {
  // The blanks at the line ends are part of the output and have to stay.
  const std::string running =
      "\nSERVICE_NAME: MpsSvc\n"
      "        TYPE               : 20  WIN32_SHARE_PROCESS  \n"
      "        STATE              : 4  RUNNING \n"
      "                                (STOPPABLE, NOT_PAUSABLE, IGNORES_SHUTDOWN)\n"
      "        WIN32_EXIT_CODE    : 0  (0x0)\n"
      "        SERVICE_EXIT_CODE  : 0  (0x0)\n"
      "        CHECKPOINT         : 0x0\n"
      "        WAIT_HINT          : 0x0\n\n";
  EXPECT_EQ(run("sc", {"query", "MpsSvc"}).out, crlf(running));
  if (auto real = fixture("sc_query_mpssvc_en_server2012r2_trailing-spaces_excerpt.txt")) {
    // The fixture has a DISPLAY_NAME line that this query does not print. The dot stops at a line
    // end, so that one line goes and no more.
    std::string withoutDisplay = std::regex_replace(*real, std::regex("DISPLAY_NAME: .*\n"), "");
    EXPECT_EQ("\n" + withoutDisplay + "\n", running);
  }
  // The exit code comes from findstr, last in the pipe: 0 when a line holds RUNNING, 1 when none
  // does. The answer therefore shows without reading the text.
  const std::vector<std::string> check{"/c", "sc query MpsSvc | findstr /i RUNNING"};
  Result on = run("cmd", check);
  EXPECT_EQ(on.code, 0);
  EXPECT_EQ(on.out, crlf("        STATE              : 4  RUNNING \n"));

  // Stopped and disabled are two separate things: stopped makes netsh fail below, and disabled is
  // what makes "net start" fail with 1058 until the start type is changed.
  ASSERT_EQ(run("winsim", {"set", "service", "MpsSvc", "stopped", "disabled"}).code, 0);
  Result off = run("cmd", check);
  EXPECT_EQ(off.code, 1);
  EXPECT_EQ(off.out, "");
  Result unreachable = netsh({"firewall", "show", "rule", "name=all"});
  EXPECT_EQ(unreachable.code, 1);
  EXPECT_NE(unreachable.out.find("Windows Firewall service"), std::string::npos);
  EXPECT_NE(run("net", {"start", "MpsSvc"}).out.find("System error 1058 has occurred."),
            std::string::npos);

  // "start=" and "auto" are two arguments, as sc wants a blank after the equals sign.
  EXPECT_EQ(run("sc", {"config", "MpsSvc", "start=", "auto"}).out,
            crlf("[SC] ChangeServiceConfig SUCCESS\n"));
  Result start = run("net", {"start", "MpsSvc"});
  EXPECT_EQ(start.code, 0);
  EXPECT_EQ(start.out, crlf("The Windows Defender Firewall service is starting.\n"
                            "The Windows Defender Firewall service was started successfully.\n\n"));
  EXPECT_EQ(run("cmd", check).code, 0);
  // Starting a running service is an error of its own, with exit code 2, so a caller that wants it
  // running has to tell this from a real failure.
  Result again = run("net", {"start", "MpsSvc"}, "zh-CN");
  EXPECT_EQ(again.code, 2);
  EXPECT_EQ(again.out,
            crlf("请求的服务已经启动。\n\n请键入 NET HELPMSG 2182 以获得更多的帮助。\n\n"));
  EXPECT_EQ(run("sc", {"query", "NoSuchService"}, "zh-CN").out,
            crlf("[SC] EnumQueryServicesStatus:OpenService 失败 1060:\n\n指定的服务未安装。\n\n"));
}

// --- Security log ---

TEST_F(Winsim, WevtutilPrintsStoredEventsNewestFirstWithinTheWindow) {
  // Three failures at the present time, with the user and logon type left at their defaults, which
  // the event pattern below shows to be Administrator and 3.
  ASSERT_EQ(run("winsim", {"add-event", "4625", "203.0.113.7", "3"}).code, 0);
  // The last argument puts this event 7200 seconds, two hours, into the past. It is outside the
  // ten-minute window, and it sorts as the oldest although it is added after others.
  ASSERT_EQ(run("winsim", {"add-event", "4625", "198.51.100.9", "1", "admin", "3", "7200"}).code,
            0);
  ASSERT_EQ(run("winsim", {"add-event", "4624", "192.0.2.5", "1", "Administrator", "10"}).code, 0);

  auto query = [&](const std::string& q, const std::string& count, const char* rd = "/rd:true") {
    return run("wevtutil", {"qe", "Security", "/q:" + q, "/c:" + count, rd, "/f:xml"});
  };
  // Collects the first group of each match in the order of the text, so re needs a group. The
  // regex is a named variable because the iterator keeps a pointer to it.
  auto field = [](const std::string& text, const std::string& re) {
    std::vector<std::string> found;
    std::regex r(re);
    for (std::sregex_iterator it(text.begin(), text.end(), r), end; it != end; ++it)
      found.push_back((*it)[1]);
    return found;
  };
  // timediff counts in milliseconds, so 600000 is ten minutes.
  const std::string window =
      "*[System[(EventID=4625) and TimeCreated[timediff(@SystemTime) <= 600000]]]";
  Result recent = query(window, "5000");
  ASSERT_EQ(recent.code, 0);
  // One event per line, single-quoted attributes, no root element.
  std::regex eventLine(
      "<Event xmlns='http://schemas\\.microsoft\\.com/win/2004/08/events/event'><System>"
      "<Provider Name='Microsoft-Windows-Security-Auditing' "
      "Guid='\\{54849625-5478-4994-A5BA-3E3B0328C30D\\}'/><EventID>4625</EventID>.*"
      "<TimeCreated SystemTime='\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{7}00Z'/>.*"
      "<Data Name='TargetUserName'>Administrator</Data>.*"
      "<Data Name='LogonType'>3</Data>.*<Data Name='IpAddress'>203\\.0\\.113\\.7</Data>.*"
      "</EventData></Event>\r");
  std::istringstream lines(recent.out);
  int count = 0;
  // The CR stays on the line and is matched by the end of the pattern. Counting lines also shows
  // that no event is spread over two of them.
  for (std::string l; std::getline(lines, l); ++count)
    EXPECT_TRUE(std::regex_match(l, eventLine)) << l;
  EXPECT_EQ(count, 3);
  auto records = field(recent.out, "<EventRecordID>(\\d+)<");
  ASSERT_EQ(records.size(), 3u);
  // Newest first, and the ids fall strictly, so no event is printed twice.
  EXPECT_GT(std::stoll(records[0]), std::stoll(records[1]));
  EXPECT_GT(std::stoll(records[1]), std::stoll(records[2]));

  // Without the window the two-hour-old event appears too, in last place.
  EXPECT_EQ(
      field(query("*[System[(EventID=4625)]]", "1000").out, "'IpAddress'>([^<]*)<"),
      (std::vector<std::string>{"203.0.113.7", "203.0.113.7", "203.0.113.7", "198.51.100.9"}));
  EXPECT_EQ(
      field(query("*[System[(EventID=4625)]]", "1000", "/rd:false").out, "'IpAddress'>([^<]*)<")
          .front(),
      "198.51.100.9");
  // The count limit applies after the ordering: with two allowed, the two newest are returned.
  EXPECT_EQ(field(query(window, "2").out, "<EventRecordID>(\\d+)<"),
            (std::vector<std::string>{records[0], records[1]}));
  Result success =
      query("*[System[(EventID=4624) and TimeCreated[timediff(@SystemTime) <= 60000]]]", "1000");
  EXPECT_EQ(field(success.out, "'LogonType'>([^<]*)<"), std::vector<std::string>{"10"});
  EXPECT_EQ(field(success.out, "'IpAddress'>([^<]*)<"), std::vector<std::string>{"192.0.2.5"});
  // Three recent failures, the old one and one success make five.
  EXPECT_EQ(
      field(query("*[System[(EventID=4624 or EventID=4625)]]", "1000").out, "<EventID>(\\d+)<")
          .size(),
      5u);
  // Left set at the end of the test; the next SetUp clears it.
  setenv("WINSIM_ADMIN", "0", 1);
  EXPECT_EQ(query(window, "5").out, crlf("Failed to read events. Access is denied.\n"));
}

// Failures that come in one at a time: each line logged on its own, the given time after
// the one before, each reaching the event feed as it is logged.
TEST_F(Winsim, AddEventsApartLogsEachLineOnItsOwn) {
  // Three lines on standard input make 1 + 1 + 2 = 4 events.
  Result added = run("winsim", {"add-events", "--apart", "40"}, "en", std::chrono::seconds(20),
                     "4625 203.0.113.1 1\n4625 203.0.113.2 1\n4625 203.0.113.3 2\n");
  ASSERT_EQ(added.code, 0) << added.out;
  std::vector<long long> ticks;
  // The seven digits after the point are units of 100 ns, so the spacing of events can be checked
  // more finely than a millisecond.
  std::regex when("SystemTime='(\\d{4})-(\\d\\d)-(\\d\\d)T(\\d\\d):(\\d\\d):(\\d\\d)\\.(\\d{7})");
  std::string feed = readText(state_ / "events.feed");
  for (std::sregex_iterator it(feed.begin(), feed.end(), when), end; it != end; ++it) {
    std::tm t{};
    // std::tm counts years from 1900 and months from 0.
    t.tm_year = std::stoi((*it)[1]) - 1900;
    t.tm_mon = std::stoi((*it)[2]) - 1;
    t.tm_mday = std::stoi((*it)[3]);
    t.tm_hour = std::stoi((*it)[4]);
    t.tm_min = std::stoi((*it)[5]);
    t.tm_sec = std::stoi((*it)[6]);
    // timegm takes the fields as UTC, so the machine's time zone does not matter. One second is
    // 10,000,000 ticks, and present-day values of about 1.7e16 fit easily in a long long.
    ticks.push_back(static_cast<long long>(timegm(&t)) * 10000000 + std::stoll((*it)[7]));
  }
  ASSERT_EQ(ticks.size(), 4u) << feed;
  EXPECT_GE(ticks[1] - ticks[0], 400000) << "40 ms apart";
  // Events 2 and 3 come from the third line, 3 being the newer. Event 2 is dated a millisecond
  // before it, so it may lie less than 40 ms after event 1 and is not compared with it.
  EXPECT_GE(ticks[3] - ticks[1], 400000) << "the newest of a line is logged when it comes";
  // One millisecond is 10000 ticks. The test is for equality because the two times are derived
  // from one another, not measured.
  EXPECT_EQ(ticks[3] - ticks[2], 10000) << "one line's events a millisecond apart";
  // A gap that is not a number is a usage error, which exits with 2 where a failed tool exits with
  // 1.
  EXPECT_EQ(run("winsim", {"add-events", "--apart", "x"}, "en", std::chrono::seconds(20), "").code,
            2);
}

// --- misbehaviour ---

TEST_F(Winsim, HangOutlastsTheCallersTimeLimitOnce) {
  // Hangs for 2 seconds, for one run. The caller's limit below is 1 second, so it has to cut the
  // run short.
  ASSERT_EQ(run("winsim", {"misbehave", "hang", "netsh", "2", "1"}).code, 0);
  auto t0 = std::chrono::steady_clock::now();
  Result hung =
      run("netsh", {"advfirewall", "show", "allprofiles", "state"}, "en", std::chrono::seconds(1));
  EXPECT_TRUE(hung.timedOut);
  EXPECT_EQ(hung.out, "");
  // Between the 1 s limit and the 2 s hang: a caller that waited for the hang to finish would be
  // over it.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(1900));
  // The hang was used up by the run that was cut off, so this one answers normally within the same
  // limit.
  Result next =
      run("netsh", {"advfirewall", "show", "allprofiles", "state"}, "en", std::chrono::seconds(1));
  EXPECT_FALSE(next.timedOut);
  EXPECT_EQ(next.code, 0);
}

TEST_F(Winsim, DroppedChangesPrintSuccessAndChangeNothing) {
  // The 2 covers two netsh changes, the added rule and the switched state. The show between them
  // changes nothing and does not use one up, or the state switch would have gone through.
  ASSERT_EQ(run("winsim", {"misbehave", "drop", "netsh", "2"}).code, 0);
  // With no number given, one change is dropped.
  ASSERT_EQ(run("winsim", {"misbehave", "drop", "reg"}).code, 0);
  Result add = netsh({"firewall", "add", "rule", "name=Lost", "dir=in", "action=allow"});
  EXPECT_EQ(add.out, crlf("Ok.\n\n"));
  EXPECT_EQ(netsh({"firewall", "show", "rule", "name=Lost"}).code, 1);
  EXPECT_EQ(netsh({"set", "allprofiles", "state", "off"}).out, crlf("Ok.\n\n"));
  EXPECT_NE(
      netsh({"show", "allprofiles", "state"}).out.find("State                                 ON"),
      std::string::npos);
  EXPECT_EQ(
      run("reg", {"add", kRdpKey, "/v", "PortNumber", "/t", "REG_DWORD", "/d", "3390", "/f"}).out,
      crlf("The operation completed successfully.\n\n"));
  // Still 3389 in hexadecimal, the value from before the dropped write.
  EXPECT_NE(run("reg", {"query", kRdpKey, "/v", "PortNumber"}).out.find("0xd3d"),
            std::string::npos);
  // Used up: the next change holds.
  ASSERT_EQ(netsh({"firewall", "add", "rule", "name=Kept", "dir=in", "action=allow"}).code, 0);
  EXPECT_EQ(netsh({"firewall", "show", "rule", "name=Kept"}).code, 0);
}

// Each command in the table is run twice in one state: first failing, then for real. A new entry
// therefore has to be a command that succeeds with exit code 0 in this state.
TEST_F(Winsim, FailuresPrintTheToolsErrorAndExit1) {
  struct Case {
    const char* tool;
    std::vector<std::string> args;
    const char* text;
  };
  const Case cases[] = {
      {"netsh",
       {"advfirewall", "firewall", "add", "rule", "name=x", "dir=in", "action=allow"},
       "An error occurred while attempting to contact the Windows Firewall service. Make sure "
       "that the service is running and try your request again.\n"},
      {"reg", {"query", kRdpKey, "/v", "PortNumber"}, "ERROR: Access is denied.\n"},
      {"sc", {"query", "MpsSvc"}, "[SC] OpenService FAILED 5:\n\nAccess is denied.\n\n"},
      {"net", {"start"}, "System error 5 has occurred.\n\nAccess is denied.\n\n"},
      {"wevtutil",
       {"qe", "Security", "/q:*[System[(EventID=4625)]]", "/c:10", "/rd:true", "/f:xml"},
       "Failed to read events. Access is denied.\n"},
      {"auditpol",
       {"/set", "/subcategory:{0CCE9215-69AE-11D9-BED3-505054503030}", "/success:enable",
        "/failure:enable"},
       "Error 0x00000005 occurred:\nAccess is denied.\n\n"},
      {"cmd", {"/c", "ver"}, "Access is denied.\n"},
  };
  for (const auto& c : cases) {
    // Without a count the failure applies to one run, so the second run of the same command shows
    // that it has been used up.
    ASSERT_EQ(run("winsim", {"misbehave", "fail", c.tool}).code, 0);
    Result failed = run(c.tool, c.args);
    EXPECT_EQ(failed.code, 1) << c.tool;
    EXPECT_EQ(failed.out, crlf(c.text)) << c.tool;
    EXPECT_EQ(run(c.tool, c.args).code, 0) << c.tool << " fails once only";
  }
  // Six built-in rules and one more. Had the failed add stored its rule as well, there would be
  // eight.
  EXPECT_EQ(rules().size(), 7u);  // the netsh add after the failure went through
}

// --- powershell, cmd, auditpol ---

TEST_F(Winsim, PowerShellAnswersTheProbeAndRefusesScripts) {
  const std::vector<std::string> probe{
      "-NoProfile", "-Command",
      "if (Get-Command Get-NetFirewallRule -ErrorAction SilentlyContinue) {'yes'} else {'no'}"};
  // A fresh state answers "no"; the answer changes when netsecurity is set below.
  EXPECT_EQ(run("powershell", probe).out, crlf("no\n"));
  ASSERT_EQ(run("winsim", {"set", "netsecurity", "yes"}).code, 0);
  Result yes = run("powershell", probe);
  EXPECT_EQ(yes.code, 0);
  EXPECT_EQ(yes.out, crlf("yes\n"));
  // Run unmerged, to show that the refusal goes to standard error and standard output stays empty.
  Result script = run("powershell",
                      {"-NoProfile", "-ExecutionPolicy", "Bypass", "-Command",
                       "try{[Console]::OutputEncoding=[System.Text.Encoding]::UTF8}catch{}; "
                       "Get-NetFirewallRule | ConvertTo-Json"},
                      "en", std::chrono::seconds(20), std::nullopt, /*merge=*/false);
  EXPECT_EQ(script.code, 1);
  EXPECT_EQ(script.out, "");
  EXPECT_EQ(script.err, crlf("powershell: scripts are not supported by this stand-in\n"));
}

TEST_F(Winsim, RestartServiceMakesRemoteDesktopTakeTheRegistryPort) {
  // The port the service is listening on, which the state keeps apart from the registry value: the
  // two differ from a write until the next start.
  auto listenPort = [&] {
    return qvx::parseJson(run("winsim", {"dump", "services"}).out)
        .value()["TermService"]["listenPort"]
        .get<int>();
  };
  // Puts the UTF-8 settings in front of the script and keeps the two output streams apart, since
  // the cases below differ in which of them the error goes to.
  auto ps = [&](const std::string& script, const std::string& lang = "en") {
    return run("powershell",
               {"-NoProfile", "-ExecutionPolicy", "Bypass", "-Command",
                "try{[Console]::OutputEncoding=[System.Text.Encoding]::UTF8}catch{}; "
                "$OutputEncoding=[System.Text.Encoding]::UTF8; " +
                    script},
               lang, std::chrono::seconds(20), std::nullopt, /*merge=*/false);
  };
  // Turns either outcome into one line of standard output, "ok" or "ERR: " and the message.
  // -ErrorAction Stop is needed for the catch: without it the error is printed and the script goes
  // on to 'ok'.
  const std::string checked =
      "try { Restart-Service TermService -Force -ErrorAction Stop; 'ok' } catch { 'ERR: ' + "
      "$_.Exception.Message }";
  EXPECT_EQ(listenPort(), 3389);
  ASSERT_EQ(
      run("reg", {"add", kRdpKey, "/v", "PortNumber", "/t", "REG_DWORD", "/d", "3390", "/f"}).code,
      0);
  EXPECT_EQ(listenPort(), 3389) << "only a restart reads the value";

  // Statements the stand-in does not know: nothing runs.
  Result refused = ps("Restart-Service TermService -Force; Get-Service TermService");
  EXPECT_EQ(refused.code, 1);
  EXPECT_EQ(refused.err, crlf("powershell: scripts are not supported by this stand-in\n"));
  // The restart came first and is a known statement by itself, so the unchanged port shows that
  // the script is judged as a whole before anything in it runs.
  EXPECT_EQ(listenPort(), 3389);

  Result ok = ps(checked);
  EXPECT_EQ(ok.code, 0);
  EXPECT_EQ(ok.out, crlf("ok\n"));
  EXPECT_EQ(listenPort(), 3390);

  // Without elevation the error is caught, shown only when asked for, or ends the script.
  setenv("WINSIM_ADMIN", "0", 1);
  const std::string denied =
      "Service 'Remote Desktop Services (TermService)' cannot be stopped due to the following "
      "error: Cannot open TermService service on computer '.'.";
  EXPECT_EQ(ps(checked).out, crlf("ERR: " + denied + "\n"));
  // The script goes on to 'ok' although nothing was restarted, so that word alone proves a restart
  // only in the checked form.
  Result silent = ps("Restart-Service TermService -Force -ErrorAction SilentlyContinue; 'ok'");
  EXPECT_EQ(silent.out, crlf("ok\n"));
  EXPECT_EQ(silent.err, "");
  // The default for such an error is to print it and go on: the message is on standard error and
  // 'ok' still follows.
  Result loud = ps("Restart-Service TermService -Force; 'ok'");
  EXPECT_EQ(loud.out, crlf("ok\n"));
  EXPECT_EQ(loud.err, crlf("Restart-Service : " + denied + "\n"));
  // Outside a try, Stop ends the script at the error, so 'ok' is not printed and the exit code is
  // 1.
  Result stopped = ps("Restart-Service TermService -ErrorAction Stop; 'ok'");
  EXPECT_EQ(stopped.code, 1);
  EXPECT_EQ(stopped.out, "");
  // Still without elevation, yet the answer is that the service does not exist: the name is looked
  // up before access is checked.
  EXPECT_EQ(ps("try { Restart-Service Nope -ErrorAction Stop; 'ok' } catch { 'ERR: ' + "
               "$_.Exception.Message }",
               "zh-CN")
                .out,
            crlf("ERR: 找不到任何服务名称为“Nope”的服务。\n"));
  // The starts below need elevation again.
  unsetenv("WINSIM_ADMIN");

  // A disabled service stops and does not start again; sc and net starts read the port too.
  ASSERT_EQ(run("winsim", {"set", "service", "TermService", "disabled"}).code, 0);
  // The stop half of the restart works and the start half fails, so the service is left stopped,
  // as the dump below confirms.
  EXPECT_EQ(ps(checked).out,
            crlf("ERR: Service 'Remote Desktop Services (TermService)' cannot be started due to "
                 "the following error: Cannot start service TermService on computer '.'.\n"));
  EXPECT_EQ(qvx::parseJson(run("winsim", {"dump", "services"}).out).value()["TermService"]["state"],
            "stopped");
  // Changes the start type only; the service stays stopped until the sc start below, which then
  // reads 3391.
  ASSERT_EQ(run("winsim", {"set", "service", "TermService", "demand"}).code, 0);
  ASSERT_EQ(
      run("reg", {"add", kRdpKey, "/v", "PortNumber", "/t", "REG_DWORD", "/d", "3391", "/f"}).code,
      0);
  EXPECT_EQ(run("sc", {"start", "TermService"}).code, 0);
  EXPECT_EQ(listenPort(), 3391);
}

TEST_F(Winsim, AddressesPrintedAsTheFirewallStoresThem) {
  // The cases in this list: a bare address, a mask that becomes a prefix length, a prefix with
  // host bits set, IPv6 in mixed case with spare zeros, a mapped IPv4 address, two ranges and a
  // keyword.
  ASSERT_EQ(netsh({"firewall", "add", "rule", "name=Limit", "dir=in", "action=allow",
                   "remoteip=1.2.3.4,10.0.0.0/255.0.0.0,10.1.2.3/24,2001:DB8:0:0::1,"
                   "2001:0db8::/32,::FFFF:1.2.3.4,1.2.3.5-1.2.3.5,FF02::1-ff02::0001,localsubnet"})
                .code,
            0);
  EXPECT_NE(netsh({"firewall", "show", "rule", "name=Limit"})
                .out.find("RemoteIP:                             1.2.3.4/32,10.0.0.0/8,10.1.2.3/24,"
                          "2001:db8::1/128,2001:db8::/32,::ffff:1.2.3.4/128,1.2.3.5-1.2.3.5,"
                          "ff02::1-ff02::1,LocalSubnet\r\n"),
            std::string::npos);
  // In turn: a zone on an IPv4 and on an IPv6 address, two "::" in one address, a mask with a gap
  // in its bits, and a range from one address family to the other.
  for (const char* bad : {"remoteip=1.2.3.4%1", "remoteip=fe80::1%eth0", "remoteip=1::2::3",
                          "remoteip=10.0.0.0/255.0.255.0", "remoteip=1.2.3.0-::1"})
    EXPECT_EQ(netsh({"firewall", "add", "rule", "name=Bad", "dir=in", "action=allow", bad}).out,
              crlf("A specified IP address or address keyword is not valid.\n"))
        << bad;
}

TEST_F(Winsim, MisbehaviourWaitsForARunHoldingItsText) {
  // The text is compared without regard to case: "name=target" also catches the rule named
  // "Target" below.
  ASSERT_EQ(run("winsim", {"misbehave", "fail", "netsh", "2", "--when", "name=target"}).out,
            "netsh: fail, next 2 run(s) holding \"name=target\"\n");
  const std::vector<std::string> other{"firewall",   "add",    "rule",
                                       "name=Other", "dir=in", "action=allow"};
  const std::vector<std::string> target{"firewall",    "add",    "rule",
                                        "name=Target", "dir=in", "action=allow"};
  // Runs that lack the text pass and do not count, so the two failures fall on the first two
  // target runs although another run lies between them.
  EXPECT_EQ(netsh(other).code, 0);
  EXPECT_EQ(netsh(target).code, 1);
  EXPECT_EQ(netsh(other).code, 0);
  EXPECT_EQ(netsh(target).code, 1);
  EXPECT_EQ(netsh(target).code, 0) << "used up";
  ASSERT_EQ(run("winsim", {"misbehave", "drop", "netsh", "--when", "Dropped"}).code, 0);
  EXPECT_EQ(netsh({"firewall", "add", "rule", "name=Kept", "dir=in", "action=allow"}).code, 0);
  // A dropped change still reports success, so the two show commands below are what tells it from
  // the one that was kept.
  EXPECT_EQ(netsh({"firewall", "add", "rule", "name=Dropped", "dir=in", "action=allow"}).code, 0);
  EXPECT_EQ(netsh({"firewall", "show", "rule", "name=Kept"}).code, 0);
  EXPECT_EQ(netsh({"firewall", "show", "rule", "name=Dropped"}).code, 1);
  // --when without a text is a usage error, with exit code 2.
  EXPECT_EQ(run("winsim", {"misbehave", "fail", "netsh", "--when"}).code, 2);
}

TEST_F(Winsim, CmdVersionClipboardAdminTestAndAuditPolicy) {
  EXPECT_EQ(run("cmd", {"/c", "ver"}).out, crlf("\nMicrosoft Windows [Version 10.0.17763.6893]\n"));
  EXPECT_EQ(run("cmd", {"/c", "ver"}, "zh-CN").out,
            crlf("\nMicrosoft Windows [版本 10.0.17763.6893]\n"));
  // The clipboard keeps the bytes as given: this text keeps its CR LF, and the one below, without
  // a line end, gets none added.
  Result clip = run("cmd", {"/c", "clip"}, "en", std::chrono::seconds(20), "0123abcd\r\n");
  EXPECT_EQ(clip.code, 0);
  EXPECT_EQ(run("winsim", {"dump", "clipboard"}).out, "0123abcd\r\n");
  EXPECT_EQ(run("clip", {}, "en", std::chrono::seconds(20), "by itself").code, 0);
  EXPECT_EQ(run("winsim", {"dump", "clipboard"}).out, "by itself");
  // fltmc succeeds with elevation and fails without it, as the lower half of the test shows, which
  // makes its exit code a test for elevation.
  EXPECT_EQ(run("cmd", {"/c", "fltmc"}).code, 0);
  EXPECT_EQ(run("fltmc", {}).code, 0);

  const std::vector<std::string> audit{"/set",
                                       "/subcategory:{0CCE9215-69AE-11D9-BED3-505054503030}",
                                       "/success:enable", "/failure:enable"};
  EXPECT_EQ(run("auditpol", audit).out, crlf("The command was successfully executed.\n"));
  EXPECT_EQ(run("auditpol", audit, "zh-CN").out, crlf("命令已成功执行。\n"));
  if (auto real = fixture("auditpol_set_success_en_and_get.txt")) {
    // Searched for and not compared as a whole, because the fixture also holds the output of
    // another command. The LF in front makes the message start a line.
    EXPECT_NE(real->find("\n" + lfOnly(run("auditpol", audit).out)), std::string::npos);
  }

  setenv("WINSIM_ADMIN", "0", 1);
  // Both runs take place while the list is built, before the first check.
  for (Result notAdmin : {run("cmd", {"/c", "fltmc"}), run("fltmc", {})}) {
    EXPECT_EQ(notAdmin.code, 1);
    EXPECT_EQ(notAdmin.out, crlf("Access is denied.\n"));
  }
  EXPECT_NE(run("auditpol", audit, "zh-CN").out.find("错误"), std::string::npos);
  EXPECT_EQ(netsh({"firewall", "add", "rule", "name=x", "dir=in", "action=allow"}).out,
            crlf("The requested operation requires elevation (Run as administrator).\n"));
}

// --- the shared state ---

TEST_F(Winsim, ConcurrentChangesAllLand) {
  std::vector<std::thread> threads;
  // Each thread writes its own element, so no lock is needed. The -1 would remain for a run that
  // set no code, and fail the comparison with 0.
  std::vector<int> codes(8, -1);
  // Set once before the threads start. The threads do not use run() because its setenv would race
  // with the others.
  setenv("WINSIM_LANG", "en", 1);
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&, i] {
      ProcessSpec launch;
      launch.program = (bin_ / "netsh").string();
      launch.args = {"advfirewall",
                     "firewall",
                     "add",
                     "rule",
                     "name=Par-" + std::to_string(i),
                     "dir=in",
                     "action=block",
                     "remoteip=192.0.2." + std::to_string(i + 1)};
      launch.timeout = std::chrono::seconds(20);
      codes[i] = runProcess(launch).exitCode;
    });
  // The codes may be read only after all threads have ended.
  for (auto& t : threads) t.join();
  EXPECT_EQ(codes, std::vector<int>(8, 0));
  int added = 0;
  // A tool that read the state before another's change and wrote it back after would wipe out that
  // rule, leaving fewer than eight even though all exit codes are 0.
  for (const auto& r : rules())
    if (r["name"].get<std::string>().rfind("Par-", 0) == 0) ++added;
  EXPECT_EQ(added, 8);
  ASSERT_EQ(run("winsim", {"reset"}).code, 0);
  // The six built-in rules. The inbound listing further up has five of them, so one is outbound.
  EXPECT_EQ(rules().size(), 6u);
}

}  // namespace
