#include "support/recording_service.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace support {

RecordingService::RecordingService(const std::string& address, const std::string& name, std::string record,
                                   const std::vector<std::string>& options)
    : record_(std::move(record)) {
  std::vector<std::string> argv = {FIXTURE_DIR "/test_service", "--address", address, "--name", name,
                                   "--record", record_};
  argv.insert(argv.end(), options.begin(), options.end());
  // It says "ready" once it owns the name.
  process_.emplace(argv, std::vector<std::string>{kPathEntry}, "ready\n");
}

std::vector<RecordingService::Call> RecordingService::calls() const {
  // "<path> <interface> <member> <argument> <groups>": the argument, which
  // may hold blanks, is everything between the member and the last field.
  std::vector<Call> out;
  std::ifstream in(record_);
  if (!in) ADD_FAILURE() << "cannot read the record " << record_;
  for (std::string line; std::getline(in, line);) {
    std::istringstream words(line);
    Call c;
    words >> c.path >> c.iface >> c.member;
    const size_t argStart = static_cast<size_t>(words.tellg()) + 1, last = line.rfind(' ');
    c.arg = last > argStart ? line.substr(argStart, last - argStart) : "";
    c.groups = line.substr(last + 1);
    out.push_back(c);
  }
  return out;
}

}  // namespace support
