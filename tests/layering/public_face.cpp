// What every driver part may use of the SIP layer.
#include "driver/driver_sip.h"
#include "sipua/osip_ptr.h"
#include "sipua/sipua.h"
