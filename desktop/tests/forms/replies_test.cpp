#include <gtest/gtest.h>

#include "pemberdax/forms/replies.hpp"

namespace pemberdax::forms {
namespace {

TEST(Replies, Placeholder) { SUCCEED(); }

}  // namespace
}  // namespace pemberdax::forms
