// For unit tests of the stages: the process logger, at debug level, keeps
// "<level> text" of every message (the position dropped) while it lives.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "log/logger.hpp"

class LogCapture {
 public:
  LogCapture() {
    auto l = std::make_unique<sentrun::log::Logger>("sentrun");
    l->setLevel(sentrun::log::kDebug);
    l->AddBackend(std::make_unique<Backend>(lines));
    sentrun::log::setProcessLogger(std::move(l));
  }
  ~LogCapture() { sentrun::log::setProcessLogger(nullptr); }  // back to the silent stand-in
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> lines;

 private:
  class Backend final : public sentrun::log::Backend {
   public:
    explicit Backend(std::vector<std::string>& lines) : lines_(lines) {}
    sentrun::Status close() override { return {}; }
    sentrun::Status log(sentrun::log::Priority level, const std::string& msg) override {
      auto pos = msg.find(": ");
      lines_.push_back(std::string(sentrun::log::levelTag(level)) + " " +
                       (pos == std::string::npos ? msg : msg.substr(pos + 2)));
      return {};
    }

   private:
    std::vector<std::string>& lines_;
  };
};
