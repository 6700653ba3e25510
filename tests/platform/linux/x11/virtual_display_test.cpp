// The private X server: a program that cannot start is a clear error, and
// an authorized display admits only clients that hold its cookie, keeps the
// cookie in a 0600 file and removes it when it stops.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "platform/linux/x11/virtual_display.hpp"
#include "platform/linux/x11/xcb_connection.hpp"

namespace corvane::platform::x11 {
namespace {

// Sets an environment variable for the scope of the object.
class ScopedEnvironment {
 public:
  ScopedEnvironment(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnvironment() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(VirtualDisplayTest, AProgramThatCannotStartIsAClearError) {
  VirtualDisplay::Options options;
  options.program = "/nonexistent/Xvfb";
  options.timeoutSeconds = 5;
  std::string error;
  EXPECT_FALSE(VirtualDisplay::start(options, &error));
  EXPECT_NE(error.find("/nonexistent/Xvfb"), std::string::npos) << error;
}

TEST(VirtualDisplayTest, AnAuthorizedDisplayAdmitsOnlyHoldersOfItsCookie) {
  VirtualDisplay::Options options;
  options.width = 320;
  options.height = 240;
  options.authorize = true;
  std::string error;
  auto display = VirtualDisplay::start(options, &error);
  ASSERT_TRUE(display) << error;
  const std::string file = display->authorityFile();
  struct stat info {};
  ASSERT_EQ(::stat(file.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  {
    ScopedEnvironment noCookie("XAUTHORITY", "/nonexistent/Xauthority");
    EXPECT_FALSE(XcbConnection::open(display->name()));
  }
  {
    ScopedEnvironment cookie("XAUTHORITY", file);
    EXPECT_TRUE(XcbConnection::open(display->name()));
  }
  display->stop();
  EXPECT_FALSE(std::filesystem::exists(file));
}

}  // namespace
}  // namespace corvane::platform::x11
