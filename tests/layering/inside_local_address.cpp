// The layer's own guess of the local address; the driver asks the layer instance instead.
#include "sipua/local_address.h"
