#pragma once
namespace e2e {
void enterSandbox();
}
