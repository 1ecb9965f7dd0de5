#include "log/trace.hpp"

#include <elfutils/libdwfl.h>
#include <execinfo.h>
#include <unistd.h>

#include <cstdint>
#include <mutex>

#include "log/line.hpp"
#include "util/library.hpp"

namespace sentrun::log {

namespace {

// The debug information reader is only needed for severe messages, which are
// rare; it is loaded at run time on first use, so the launcher neither links
// it nor pays for it on an ordinary run.
struct DwLib {
  decltype(&::dwfl_begin) begin = nullptr;
  decltype(&::dwfl_linux_proc_report) procReport = nullptr;
  decltype(&::dwfl_report_end) reportEnd = nullptr;
  decltype(&::dwfl_addrmodule) addrModule = nullptr;
  decltype(&::dwfl_module_getsrc) moduleGetsrc = nullptr;
  decltype(&::dwfl_lineinfo) lineinfo = nullptr;
  Dwfl_Callbacks callbacks{};
  Dwfl* dwfl = nullptr;
  bool tried = false;
};

std::mutex traceLock;
DwLib dw;  // guarded by traceLock
decltype(&::dwfl_standard_find_debuginfo) standardFindDebuginfo = nullptr;

// Separate debug files are looked for on this machine only. The standard
// search ends by asking a debug-info server when DEBUGINFOD_URLS names one:
// a privileged process must not fetch and parse what a caller's environment
// points it at, nor wait on the network in the middle of a log call. Modules
// with their own debug sections (the launcher's) resolve either way.
int findLocalDebuginfo(Dwfl_Module* mod, void** userdata, const char* modname, Dwarf_Addr base,
                       const char* file_name, const char* debuglink_file, GElf_Word debuglink_crc,
                       char** debuginfo_file_name) {
  const char* servers = ::getenv("DEBUGINFOD_URLS");
  if (servers && *servers) return -1;
  return standardFindDebuginfo(mod, userdata, modname, base, file_name, debuglink_file, debuglink_crc,
                               debuginfo_file_name);
}

// Loads libdw and builds the session over this process's modules; false when
// either cannot be had. The outcome is kept: a failure is not retried.
bool ensureDwfl() {
  if (dw.tried) return dw.dwfl != nullptr;
  dw.tried = true;
  decltype(&::dwfl_linux_proc_find_elf) findElf = nullptr;
  if (!loadLibrary("libdw.so.1", {SENTRUN_LIBRARY_FUNCTION(dw.begin, dwfl_begin),
                                  SENTRUN_LIBRARY_FUNCTION(dw.procReport, dwfl_linux_proc_report),
                                  SENTRUN_LIBRARY_FUNCTION(dw.reportEnd, dwfl_report_end),
                                  SENTRUN_LIBRARY_FUNCTION(dw.addrModule, dwfl_addrmodule),
                                  SENTRUN_LIBRARY_FUNCTION(dw.moduleGetsrc, dwfl_module_getsrc),
                                  SENTRUN_LIBRARY_FUNCTION(dw.lineinfo, dwfl_lineinfo),
                                  SENTRUN_LIBRARY_FUNCTION(findElf, dwfl_linux_proc_find_elf),
                                  SENTRUN_LIBRARY_FUNCTION(standardFindDebuginfo, dwfl_standard_find_debuginfo)}))
    return false;
  dw.callbacks.find_elf = findElf;
  dw.callbacks.find_debuginfo = findLocalDebuginfo;
  dw.callbacks.debuginfo_path = nullptr;
  Dwfl* d = dw.begin(&dw.callbacks);
  if (!d) return false;
  if (dw.procReport(d, ::getpid()) != 0 || dw.reportEnd(d, nullptr, nullptr) != 0) return false;
  dw.dwfl = d;
  return true;
}

struct Place {
  std::string_view file;  // base name; empty when unresolved
  int line = 0;
};

// The source position of the call that a return address follows.
Place resolve(const void* ret) {
  // The return address is the instruction after the call, which may belong
  // to the next line; one byte back lies inside the call itself.
  Dwarf_Addr addr = reinterpret_cast<uintptr_t>(ret) - 1;
  Dwfl_Module* mod = dw.addrModule(dw.dwfl, addr);
  if (!mod) return {};
  Dwfl_Line* line = dw.moduleGetsrc(mod, addr);
  if (!line) return {};
  int lineno = 0;
  const char* file = dw.lineinfo(line, nullptr, &lineno, nullptr, nullptr, nullptr);
  if (!file || lineno <= 0) return {};
  return {baseName(file), lineno};
}

}  // namespace

std::string callerTrace(const void* site, std::source_location where) {
  void* frames[128];
  int n = ::backtrace(frames, 128);

  std::lock_guard guard(traceLock);
  if (!ensureDwfl()) return {};

  int start = 0;
  while (start < n && frames[start] != site) ++start;
  if (start >= n) return {};

  std::string out;
  Place prev{baseName(where.file_name()), static_cast<int>(where.line())};
  for (int i = start + 1; i < n; ++i) {
    Place here = resolve(frames[i]);
    // Two frames in a row at the same place: the end of the thread's stack
    // (two unresolved ones) or a frame that repeats the one before it.
    if (here.file == prev.file && here.line == prev.line) break;
    if (!here.file.empty()) {
      out += "\n  ->  ";
      out += here.file;
      out += ':';
      out += std::to_string(here.line);
    }
    prev = here;
  }
  return out;
}

}  // namespace sentrun::log
