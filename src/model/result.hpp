// model::Result<T>: the value of a fallible operation of the system or the KestraneError that stopped it.
#pragma once

#include "model/error/error.hpp"
#include "model/error/result_fwd.hpp"
