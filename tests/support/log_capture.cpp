/*
 * Turns each message of the process logger into one line of a vector that the test can read, by
 * installing a logger with a single backend for the object's lifetime.
 */
#include "support/log_capture.hpp"

#include <memory>

namespace support {

namespace {

class Backend final : public sentrun::log::Backend {
 public:
  explicit Backend(std::vector<std::string>& lines) : lines_(lines) {}
  sentrun::Status close() override { return {}; }
  sentrun::Status log(sentrun::log::Priority level, const sentrun::log::Message& msg) override {
    const std::string text = msg.whole();
    // Cuts at the first ": " alone: "a.cpp:12: x: y" becomes "x: y", and a text without one stays
    // whole.
    auto pos = text.find(": ");
    lines_.push_back(std::string(sentrun::log::levelTag(level)) + " " +
                     (pos == std::string::npos ? text : text.substr(pos + 2)));
    return {};
  }

 private:
  std::vector<std::string>& lines_;
};

}  // namespace

LogCapture::LogCapture(sentrun::log::Priority level) {
  auto l = std::make_unique<sentrun::log::Logger>("sentrun");
  l->setLevel(level);
  l->AddBackend(std::make_unique<Backend>(lines));
  sentrun::log::setProcessLogger(std::move(l));
}

// Runs before lines is destroyed, so the backend that refers to it is replaced first.
LogCapture::~LogCapture() { sentrun::log::setProcessLogger(nullptr); }

}  // namespace support
