#include "geoip_dat.h"
