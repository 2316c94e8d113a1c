-- POST /logout: forget the user (a form with a token, so no other site can log you out).
csrf_validate()
session_clear()
session_regenerate()
redirect_with_success("/", "You are logged out.", 303)
