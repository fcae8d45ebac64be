// The whole host platform interface.
#pragma once

#include "host/vorn_call.h"
#include "host/vorn_codec.h"
#include "host/vorn_core.h"
#include "host/vorn_driver.h"
#include "host/vorn_map.h"
#include "host/xml_config.h"
