#include "options/passphrase_prompt.h"

#include <fcntl.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <latch>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "base/kelvane_exception.h"

namespace kelvane {
namespace passphrase_prompt_test {

// A terminal pair: the test types on the master side, the prompt reads the slave side.
class PseudoTerminal {
 public:
  PseudoTerminal() {
    master_ = posix_openpt(O_RDWR | O_NOCTTY);
    if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) return;
    slave_ = open(ptsname(master_), O_RDWR | O_NOCTTY);
  }
  ~PseudoTerminal() {
    if (slave_ >= 0) close(slave_);
    if (master_ >= 0) close(master_);
  }
  bool ok() const { return master_ >= 0 && slave_ >= 0; }
  int master() const { return master_; }
  int slave() const { return slave_; }

  // Everything the terminal has shown up to now: writes a marker on the slave side and reads
  // the master side up to it (the terminal's output is first in, first out).
  std::string ShownSoFar() const {
    const char kMarker[] = "<end-of-screen>";
    if (write(slave_, kMarker, sizeof(kMarker) - 1) < 0) return "";
    std::string shown;
    char buffer[256];
    while (shown.find(kMarker) == std::string::npos) {
      ssize_t n = read(master_, buffer, sizeof(buffer));
      if (n <= 0) break;
      shown.append(buffer, static_cast<size_t>(n));
    }
    return shown;
  }

 private:
  int master_ = -1;
  int slave_ = -1;
};

// Counts down when the prompt is flushed, so the test types only after the prompt is out.
class SignalingBuffer : public std::stringbuf {
 public:
  explicit SignalingBuffer(std::latch* prompted) : prompted_(prompted) {}

 protected:
  int sync() override {
    if (!signaled_ && str().find('\n') != std::string::npos) {
      signaled_ = true;
      prompted_->count_down();
    }
    return 0;
  }

 private:
  std::latch* prompted_;
  bool signaled_ = false;
};

TEST(PassphrasePromptTest, ReadsALineFromTheTerminalWithoutEcho) {
  PseudoTerminal terminal;
  ASSERT_TRUE(terminal.ok());
  std::latch prompted(1);
  SignalingBuffer buffer(&prompted);
  std::ostream output(&buffer);

  std::string passphrase;
  std::thread reader([&] {
    passphrase = PromptForPassphrase("Enter it now:", "PEM private key passphrase",
                                     terminal.slave(), output);
  });
  prompted.wait();
  const std::string kTyped = "s3cret phrase\n";
  ASSERT_EQ(write(terminal.master(), kTyped.data(), kTyped.size()),
            static_cast<ssize_t>(kTyped.size()));
  reader.join();

  EXPECT_EQ(passphrase, "s3cret phrase");
  EXPECT_EQ(terminal.ShownSoFar().find("s3cret"), std::string::npos);
  EXPECT_TRUE(buffer.str().starts_with("Enter it now:\n"));
  struct termios after;
  ASSERT_EQ(tcgetattr(terminal.slave(), &after), 0);
  EXPECT_NE(after.c_lflag & ECHO, 0u) << "echo must be restored";
}

TEST(PassphrasePromptTest, RefusesInputThatIsNoTerminal) {
  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);
  ASSERT_EQ(write(pipe_fds[1], "guess\n", 6), 6);
  std::ostringstream output;
  try {
    PromptForPassphrase("Enter it now:", "PKCS#12 certificate passphrase", pipe_fds[0], output);
    ADD_FAILURE() << "no exception";
  } catch (const InvalidCommandLineParametersException& e) {
    EXPECT_STREQ(e.what(),
                 "Cannot ask for the PKCS#12 certificate passphrase ('-' was given): standard "
                 "input is not a terminal. Give the passphrase itself.");
  }
  // Nothing was asked and nothing was read.
  EXPECT_EQ(output.str(), "");
  char buffer[8];
  EXPECT_EQ(read(pipe_fds[0], buffer, sizeof(buffer)), 6);
  close(pipe_fds[0]);
  close(pipe_fds[1]);
}

}  // namespace passphrase_prompt_test
}  // namespace kelvane
