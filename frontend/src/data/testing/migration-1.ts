/**
 * Migration 1 of `data.db` ("create_initial_tables") as the back end applies it, byte for byte
 * (1,093 bytes of UTF-8). Tests build their databases from it so that every statement of the
 * page runs against the real schema.
 */
export const CREATE_INITIAL_TABLES = [
  "",
  "CREATE TABLE subscriptions (",
  "    id INTEGER PRIMARY KEY AUTOINCREMENT,",
  "    identifier TEXT NOT NULL UNIQUE,  -- 唯一标识符，自动生成的UUID hex值",
  "    name TEXT,                        -- 订阅名称",
  "    used_traffic INTEGER DEFAULT 0,   -- 已用流量(字节)，默认值为0",
  "    total_traffic INTEGER DEFAULT 1,  -- 总流量(字节)，默认值为1",
  "    subscription_url TEXT,            -- 订阅地址",
  "    official_website TEXT,            -- 官网地址",
  "    expire_time INTEGER DEFAULT (strftime('%s', 'now', '+30 days')),  -- 过期时间，默认为30天后",
  "    last_update_time INTEGER DEFAULT (strftime('%s', 'now'))          -- 最近更新时间，默认为当前时间",
  ");",
  "-- 创建配置文件表",
  "CREATE TABLE subscription_configs (",
  "    id INTEGER PRIMARY KEY AUTOINCREMENT,",
  "    identifier TEXT NOT NULL,         -- 对应subscriptions表的identifier",
  "    config_content TEXT,              -- YAML格式的配置文件内容",
  "    FOREIGN KEY (identifier) REFERENCES subscriptions(identifier) ON DELETE CASCADE",
  ");",
  "",
  "-- 确保外键约束生效",
  "PRAGMA foreign_keys = ON;",
].map((line) => line + '\n').join('');
