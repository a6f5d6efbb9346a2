#include "news/news_fetch.h"

#include <gtest/gtest.h>
