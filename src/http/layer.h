// Services never include HTTP code: service libraries are compiled with
// BK_SERVICE_LAYER defined, and every header of the HTTP library, the
// handlers, the routes and the application includes this one.
#pragma once

#ifdef BK_SERVICE_LAYER
#error "a service must not include HTTP code (http, handlers, routes, app)"
#endif
