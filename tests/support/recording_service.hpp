// The recording bus service of both test binaries: the fixture program
// test_service (tests/e2e/fixtures/test_service.cpp, which lists its
// options), started on a bus. It owns a name, answers every method call
// made to it and appends one line per call to its record, which is there,
// empty, from its start: an empty record is one that saw no call.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "support/process.hpp"

namespace support {

class RecordingService {
 public:
  // Returns once the service owns name on the bus at address; throws when it
  // cannot. It is killed when the object goes.
  RecordingService(const std::string& address, const std::string& name, std::string record,
                   const std::vector<std::string>& options = {});

  const std::string& record() const { return record_; }
  pid_t pid() const { return process_->pid(); }

  // One recorded call; "-" stands for what the call did not carry.
  struct Call {
    std::string path, iface, member, arg, groups;
  };
  // The calls recorded so far, in order; a record that cannot be read fails the test.
  std::vector<Call> calls() const;

 private:
  std::string record_;
  std::optional<Process> process_;
};

}  // namespace support
