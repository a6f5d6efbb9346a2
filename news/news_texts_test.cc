#include "news/news_texts.h"

#include <gtest/gtest.h>
