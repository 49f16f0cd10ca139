#include "test_process.h"
