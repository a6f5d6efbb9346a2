#pragma once
// Command-line options read the way POSIX getopt reads them, but without
// global state, so that tests can read command line after command line:
// the options end at the first word that is not one, at "--" (which is
// taken) or at a lone "-" (which is not); words are never permuted.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Reads the options of one command line, one letter per next(). The
// scanner refers to args and optionString: both must outlive it.
class OptionScanner {
 public:
  enum class Step { Option, End, Error };

  // optionString as getopt has it: each option letter, followed by ":" when
  // it takes an argument (attached, "-t4", or the next word, "-t 4") or
  // by "::" when its argument is optional and only ever attached ("-c5";
  // "-c 5" is -c without argument and an operand "5"). programName starts
  // the diagnostics. The scan starts at args[1].
  OptionScanner(const std::vector<std::string>& args,
                std::string_view optionString, std::string_view programName);

  // Reads the next option letter. Option: letter() and argument() hold
  // it. End: the options are over, operandIndex() is the index of the
  // first word after them, and every later call returns End. Error:
  // letter() is the offending letter and diagnostic() getopt's message,
  // "<name>: invalid option -- 'z'\n" or "<name>: option requires an
  // argument -- 't'\n".
  [[nodiscard]] Step next();

  char letter() const { return letter_; }
  // The option's argument; nullopt for a letter without one.
  const std::optional<std::string>& argument() const { return argument_; }
  const std::string& diagnostic() const { return diagnostic_; }
  std::size_t operandIndex() const { return index_; }

 private:
  // -1: not an option letter; 0: no argument; 1: required; 2: optional.
  int argumentKind(char letter) const;
  Step fail(bool isMissingArgument);

  const std::vector<std::string>& args_;
  std::string_view optionString_;
  std::string programName_;
  std::size_t index_ = 1;  // the next word to read
  std::size_t word_ = 0;   // the word whose letters are being read
  std::size_t at_ = 0;     // the next letter in args_[word_]; 0: none
  bool isDone_ = false;
  char letter_ = 0;
  std::optional<std::string> argument_;
  std::string diagnostic_;
};
