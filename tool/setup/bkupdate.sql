-- The date of the last completed backup (one row).
CREATE TABLE bkupdate (
  bkdate DATE
);
