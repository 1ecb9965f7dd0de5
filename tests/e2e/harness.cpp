#include "harness.hpp"
namespace e2e {
void enterSandbox() {}
}
