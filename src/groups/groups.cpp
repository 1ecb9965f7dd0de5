// Adding the named groups to the launcher's supplementary groups. The new list
// is the current one with one id per name appended, and is set once at the end,
// so a failing name leaves the groups untouched.
#include "groups/groups.hpp"
#include "groups/detail.hpp"

#include <grp.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <string>
#include <vector>

#include "log/logger.hpp"
#include "privilege/privilege.hpp"
#include "util/sys.hpp"
#include "util/text.hpp"

namespace sentrun::groups {
namespace {

bool isSpace(char32_t c) {
  switch (c) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
    case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

// Current supplementary group ids, in the order the system reports them.
Result<std::vector<long long>> currentGroups() {
  for (;;) {
    int n = ::getgroups(0, nullptr);
    if (n < 0) return sysError("getgroups", errno);
    std::vector<gid_t> gids(static_cast<size_t>(n));
    int got = ::getgroups(n, gids.data());
    if (got < 0) {
      // The list grew between the two calls: ask again.
      if (errno == EINVAL) continue;
      return sysError("getgroups", errno);
    }
    return std::vector<long long>(gids.begin(), gids.begin() + got);
  }
}

// The group's id as decimal text, from the group database.
Result<std::string> lookupGroupId(const std::string& name) {
  std::vector<char> buf;
  group grp{};
  group* result = nullptr;
  const int rc = lookupWithRoom(_SC_GETGR_R_SIZE_MAX, buf, [&](char* room, size_t size) {
    return ::getgrnam_r(name.c_str(), &grp, room, size, &result);
  });
  if (rc == ERANGE)
    return Error{fmt::format("user: lookup groupname {}: internal buffer exceeds {} bytes", name, kMaxLookupBuffer)};
  if (rc != 0) return Error{fmt::format("user: lookup groupname {}: {}", name, sysMessage(rc))};
  if (!result) return Error{"group: unknown group " + name};
  return std::to_string(grp.gr_gid);
}

// Replaces the supplementary groups of every thread of the process.
Status SetGroups(const std::vector<long long>& ids) {
  std::vector<gid_t> gids;
  gids.reserve(ids.size());
  for (long long id : ids) gids.push_back(static_cast<gid_t>(id));
  // CAP_SETGID is effective for this call alone: the step makes the call
  // and nothing else, and its failure is worded once the capability is
  // lowered again. glibc's setgroups changes the list of every thread of
  // the process, not only the calling one.
  bool set = false;
  if (Status st = privilege::withCapSetgid([&]() -> Status {
        set = ::setgroups(gids.size(), gids.data()) == 0;
        return {};
      });
      !st)
    return st;
  if (!set) return wrap("failed to set groups {}", ids);
  return {};
}

}  // namespace

bool isBlank(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    size_t len = 0;
    char32_t c = decodeUtf8(text, i, len);
    if (len == 0 || !isSpace(c)) return false;
    i += len;
  }
  return true;
}

std::vector<std::string> splitGroupNames(const std::string& group) {
  std::vector<std::string> names;
  size_t start = 0;
  for (;;) {
    size_t comma = group.find(',', start);
    if (comma == std::string::npos) {
      names.push_back(group.substr(start));
      return names;
    }
    names.push_back(group.substr(start, comma - start));
    start = comma + 1;
  }
}

Status loaderAddGroup(const std::string& group, const std::function<Status()>& beforeSet) {
  auto& log = log::logger();
  if (isBlank(group)) return Error{"group cannot be empty"};

  std::vector<std::string> names = splitGroupNames(group);
  log.Debug("Add Group:", names);

  auto current = currentGroups();
  if (!current) return wrap("failed to get current groups:{}", current.error());
  std::vector<long long> ids = std::move(current).value();

  for (const auto& name : names) {
    auto gid = lookupGroupId(name);
    if (!gid) return wrap("failed to get group :{} info,err :{}", name, gid.error());
    const std::string& text = gid.value();
    long long id = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), id);
    if (ec != std::errc() || end != text.data() + text.size() || text.empty())
      return wrap("failed to convert gid {} to int", text);
    ids.push_back(id);
  }

  log.Infof("group id is: {}", ids);
  if (beforeSet)
    if (Status ready = beforeSet(); !ready) return ready.error();
  if (auto st = SetGroups(ids); !st) return wrap("failed to set group {}", st.error());
  return {};
}

}  // namespace sentrun::groups
