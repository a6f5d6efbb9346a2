#include "news/commands_file.h"

#include <gtest/gtest.h>
