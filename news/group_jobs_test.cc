#include "news/group_jobs.h"

#include <gtest/gtest.h>
