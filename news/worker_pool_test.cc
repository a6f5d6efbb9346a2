#include "news/worker_pool.h"

#include <gtest/gtest.h>
