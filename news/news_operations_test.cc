#include "news/news_operations.h"

#include <gtest/gtest.h>
