#include "services/key_parser.h"
