#include "transport/backend.h"
