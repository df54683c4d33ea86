-- The name form's POST, for visit-first: the name it keeps in a cookie.
wrk.method = "POST"
wrk.body = "username=Ann"
wrk.headers["Content-Type"] = "application/x-www-form-urlencoded"
