-- The detected driver id; NULL means the generic driver. The driver registry
-- judges ids, so the column has no check.
ALTER TABLE cameras ADD COLUMN driver TEXT;
