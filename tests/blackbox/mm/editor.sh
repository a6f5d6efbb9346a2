#!/bin/sh
# multimail's "editor" in the tests: appends one line ($MM_REPLY_TEXT) to the
# draft (the last argument), so no interactive editor runs. mm takes a draft
# whose modification time did not change as unchanged ("Cancel this
# letter?"), and the clock has one-second steps here: hence the sleep.
for f; do :; done
sleep 1
printf '%s\n' "${MM_REPLY_TEXT:-Reply text written by the test editor.}" >>"$f"
