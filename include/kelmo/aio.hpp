#pragma once
// kelmo::aio: the library's async layer, with asyncio's semantics on a Boost.Asio event loop.

#include "kelmo/aio/coro.hpp"
#include "kelmo/aio/errors.hpp"
#include "kelmo/aio/event.hpp"
#include "kelmo/aio/future.hpp"
#include "kelmo/aio/generator.hpp"
#include "kelmo/aio/lock.hpp"
#include "kelmo/aio/owned.hpp"
#include "kelmo/aio/loop.hpp"
#include "kelmo/aio/queue.hpp"
#include "kelmo/aio/sleep.hpp"
#include "kelmo/aio/task.hpp"
#include "kelmo/aio/thread.hpp"
#include "kelmo/aio/thread_future.hpp"
#include "kelmo/aio/use_coro.hpp"
#include "kelmo/aio/wait.hpp"
