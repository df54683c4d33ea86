-- The bench's request body, posted as a form, for the two body pages.
wrk.method = "POST"
wrk.body = "name=Ann&lang=C"
wrk.headers["Content-Type"] = "application/x-www-form-urlencoded"
