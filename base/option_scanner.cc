/*
 * Walks the words with two cursors: index_ names the next unread word, at_ the next letter inside
 * the current one. Each next() opens a new word only when the current one is used up, then looks
 * the letter up in optionString_ to decide whether an argument follows.
 */
#include "base/option_scanner.h"

#include "base/format.h"

OptionScanner::OptionScanner(const std::vector<std::string>& args,
                             std::string_view optionString,
                             std::string_view programName)
    : args_(args), optionString_(optionString), programName_(programName) {}

int OptionScanner::argumentKind(char letter) const {
  // A colon only marks arguments in optionString_, so it must not be found there as a letter.
  if (letter == ':') return -1;
  const std::size_t at = optionString_.find(letter);
  if (at == std::string_view::npos) return -1;
  int colons = 0;
  for (std::size_t i = at + 1; i < optionString_.size() && colons < 2; ++i) {
    if (optionString_[i] != ':') break;
    ++colons;
  }
  return colons;
}

OptionScanner::Step OptionScanner::fail(bool isMissingArgument) {
  diagnostic_ = isMissingArgument
                    ? formatString("%s: option requires an argument -- '%c'\n",
                                   programName_.c_str(), letter_)
                    : formatString("%s: invalid option -- '%c'\n",
                                   programName_.c_str(), letter_);
  return Step::Error;
}

OptionScanner::Step OptionScanner::next() {
  argument_.reset();
  if (isDone_) return Step::End;
  if (at_ == 0 || at_ >= args_[word_].size()) {
    if (index_ >= args_.size()) {
      isDone_ = true;
      return Step::End;
    }
    const std::string& word = args_[index_];
    // index_ stays put here, so operandIndex() names this word; "--" is stepped over first.
    if (word.size() < 2 || word[0] != '-') {  // "-" alone is no option
      isDone_ = true;
      return Step::End;
    }
    word_ = index_++;
    if (word == "--") {
      isDone_ = true;
      return Step::End;
    }
    at_ = 1;
  }
  const std::string& word = args_[word_];
  letter_ = word[at_++];
  const int kind = argumentKind(letter_);
  if (kind < 0) return fail(false);
  // With "ab:", "-abx" yields a, then b with at_ 3 of 4, so "x" is the argument. An optional
  // argument with nothing attached matches neither branch and stays unset.
  if (kind > 0 && at_ < word.size()) {
    argument_ = word.substr(at_);  // attached: the rest of the word
    at_ = word.size();
  } else if (kind == 1) {
    if (index_ >= args_.size()) {
      return fail(true);
    }
    argument_ = args_[index_++];
    at_ = word.size();
  }
  return Step::Option;
}
