-- The smallest useful handler: a short text.
return "Hello, world!"
