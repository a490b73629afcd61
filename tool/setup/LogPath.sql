-- The hotel list: one row per hotel (docs/tool.md). The column names are
-- quoted: several are words of the SQL dialect.
CREATE TABLE LogPath (
  "database" VARCHAR(20),
  "aliasname" VARCHAR(60),
  "localdatabase" VARCHAR(255),
  "region_no" INTEGER,
  "sortorder" VARCHAR(10),
  "managementco" VARCHAR(60),
  "region_name" VARCHAR(60),
  "franchisename" VARCHAR(60),
  "brand" VARCHAR(60),
  "owner" VARCHAR(60),
  "aliaspath" VARCHAR(255),
  "connectiontype" VARCHAR(20),
  "ip" VARCHAR(60),
  "port" VARCHAR(10),
  "transport" VARCHAR(30)
);
