/*
 * Renders text as speech by running espeak-ng with the text piped to its standard input and a WAV
 * file in a private temporary directory as its output. That file is then read back through
 * read_wav_file. TempDir owns the directory and removes it when speak returns, after the WAV has
 * been read.
 */
#include "voice_demo/speech.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>

extern char** environ;

namespace voice_demo {

namespace {

// A private directory, removed with what it holds.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "kelmo-voice-demo-XXXXXX").string();
    // mkdtemp replaces the trailing XXXXXX in place and creates the directory with owner-only
    // access, so the pattern string becomes the path.
    if (mkdtemp(pattern.data()) == nullptr) throw WavError("cannot create a temporary directory");
    path_ = pattern;
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir() {
    // Errors are ignored so the destructor never throws.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  [[nodiscard]] const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Writes all of `text` to `fd`; a reader that went away (EPIPE) ends the writing.
void write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t written = write(fd, text.data(), text.size());
    // A write interrupted by a signal is retried; any other failure, EPIPE included, stops the
    // writing.
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(written));
  }
}

}  // namespace

WavAudio speak(std::string_view text) {
  const TempDir dir;
  const std::string wav = (dir.path() / "speech.wav").string();
  int pipe_fds[2];
  // Both pipe ends are close-on-exec. The dup2 onto standard input gives the child a copy without
  // that flag, so the child holds no write end and sees end of input once this process closes it.
  if (pipe2(pipe_fds, O_CLOEXEC) != 0) throw WavError("cannot create a pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[0], STDIN_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  std::string program = "espeak-ng";
  std::string from_stdin = "--stdin";
  std::string to_file = "-w";
  char* argv[] = {program.data(), from_stdin.data(), to_file.data(), const_cast<char*>(wav.c_str()), nullptr};
  pid_t pid = 0;
  const int spawned = posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  // With the read end closed here, a speaker that exits makes writes fail instead of blocking for
  // ever.
  close(pipe_fds[0]);
  if (spawned != 0) {
    close(pipe_fds[1]);
    throw WavError(std::string("espeak-ng could not be started (") + std::strerror(spawned) +
                   "); install espeak-ng or pass --wav FILE");
  }
  // A speaker that exits early must not kill this process with SIGPIPE.
  struct sigaction ignore {};
  struct sigaction previous {};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &ignore, &previous);
  write_all(pipe_fds[1], text);
  close(pipe_fds[1]);
  sigaction(SIGPIPE, &previous, nullptr);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A non-zero exit or death by a signal counts as failure.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw WavError("espeak-ng failed to speak the text");
  return read_wav_file(wav);
}

}  // namespace voice_demo
