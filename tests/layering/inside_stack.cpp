// The layer's internals, which no driver part may reach.
#include "sipua/stack.h"
