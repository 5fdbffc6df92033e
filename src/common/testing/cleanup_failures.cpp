// Linked into every GoogleTest program: a clean-up that fails fails the test it ends.
#include <gtest/gtest.h>

#include "corvane/testing/support.h"

namespace {

const bool installed = [] {
  corvane::testing::set_cleanup_failure_handler([](const std::string& what) { ADD_FAILURE() << what; });
  return true;
}();

}  // namespace
